/*
 * Pins the exact text made from the record types: the identity hash of a server, the masked form
 * of an error message and the JSON answer document. Expected values are complete literals or exact
 * fragments, so a change in key order, indentation, escaping or omission of empty fields shows up
 * as a failure. The rendering tests fill an ApiResponse by hand and pass it to renderApiResponse,
 * with no lookup or network involved. Some of them then alter the same response and render it
 * again to show what one field contributes.
 */
#include "records/answer_writer.hpp"
#include "records/identity.hpp"
#include "records/masking.hpp"

#include <gtest/gtest.h>

namespace strovik {
namespace {

// The first two cases share a hash, so surrounding whitespace and letter case do not count. The
// bedrock case and the third java case fold to the same address yet hash differently, because the
// type takes part too.
TEST(TavrenUUID, Vectors) {
    struct Case {
        const char* type;
        const char* addr;
        const char* want;
    };
    const Case cases[] = {
        {"java", " Play.Example.org:25565", "3cb80d0683d59d30ca5a1a598a5d6fa8"},
        {"java", "play.example.org:25565\t\n", "3cb80d0683d59d30ca5a1a598a5d6fa8"},
        {"bedrock", "mc.example.org", "a7bf023143a355ad6d933d639d143950"},
        {"java", "MC.EXAMPLE.ORG", "0c0c97ffbb1fec2c896c2393b2a48d65"},
        {"java", "\xC3\x84" "BC.example", "03c96fd26e1923a810be557f510feaac"},  // Ä lower-cases to ä
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        RequestPayload p{c.type, c.addr, std::nullopt};
        EXPECT_EQ(computeTavrenUuid(p), c.want);
        p.port = 1234;  // the explicit port takes no part
        EXPECT_EQ(computeTavrenUuid(p), c.want);
    }
    // A port written inside the address text does change the hash, unlike the separate port field
    // above.
    EXPECT_NE(computeTavrenUuid({"java", "mc.example.org", {}}), computeTavrenUuid({"java", "mc.example.org:25565", {}}));
}

TEST(SanitizeErrorMessage, MasksAsciiDigitsOnly) {
    EXPECT_EQ(sanitizeErrorMessage("dial tcp 203.0.113.5:25565: connect: connection refused"),
              "dial tcp ***.*.***.*:*****: connect: connection refused");
    EXPECT_EQ(sanitizeErrorMessage("lookup mc1.example.org: no such host"), "lookup mc*.example.org: no such host");
    EXPECT_EQ(sanitizeErrorMessage("no digits here"), "no digits here");
    // The literal is split before the 1 because a hex escape would otherwise swallow it. The
    // invalid byte FF comes out as U+FFFD (EF BF BD), and the 1 after it is still masked.
    EXPECT_EQ(sanitizeErrorMessage("\xD9\xA3 bad\xFF" "1"), "\xD9\xA3 bad\xEF\xBF\xBD*");  // Arabic-Indic digit stays
    // The cast selects the pointer overload, where a null error gives an empty text.
    EXPECT_EQ(sanitizeErrorMessage(static_cast<const Error*>(nullptr)), "");
    Error e("x 12");
    EXPECT_EQ(sanitizeErrorMessage(&e), "x **");
}

TEST(RenderAPIResponse, EmptyRecordsKeepTheirMandatoryKeys) {
    ApiResponse r;
    r.input = {"java", " mc.example.org ", std::nullopt};
    r.tavrenServerUuid = "0123456789abcdef0123456789abcdef";
    r.classification = Classification::addrOnly;
    // A default query shows which keys are written even when zero or empty. Optional ones such as
    // proxy_used, protocol and mods are absent, as is the unset input port.
    r.queries.push_back(QueryResult{});
    EXPECT_EQ(renderApiResponse(r), R"({
  "input": {
    "type": "java",
    "addr": " mc.example.org "
  },
  "tavrenserveruuid": "0123456789abcdef0123456789abcdef",
  "classification": "ADDR_ONLY",
  "dns": {},
  "queries": [
    {
      "id": 0,
      "source": "",
      "type": "",
      "host": "",
      "ip": "",
      "port": 0,
      "latency_ms": 0,
      "success": false,
      "online": false,
      "players_online": 0,
      "players_max": 0
    }
  ]
}
)");
    // An empty list is still written as [], and the document ends with a newline.
    r.queries.clear();
    EXPECT_NE(renderApiResponse(r).find("  \"queries\": []\n}\n"), std::string::npos);
}

TEST(RenderAPIResponse, FullDocumentWithEscapes) {
    ApiResponse r;
    // Port 0 is a set optional and is therefore written, whereas nullopt leaves the key out.
    r.input = {"bedrock", "a&b", 0};
    r.tavrenServerUuid = "u";
    r.classification = Classification::domainSrvAndA;
    // The zero number and the empty string are dropped from the dns object, while a false flag is
    // kept.
    r.dns.srv = std::make_shared<SrvInfo>(SrvInfo{true, "t.example", 0, "", false});
    r.dns.a = std::make_shared<AInfo>(AInfo{true, "a.example", "", "n/a", false, true});
    QueryResult q;
    q.id = 1;
    q.source = "srv";
    q.type = "java";
    q.host = "t.example";
    q.ip = "::1";
    q.port = 25565;
    q.proxyUsed = "3";
    q.latencyMs = 12;
    q.success = true;
    q.online = true;
    q.playersOnline = -1;
    q.playersMax = 20;
    q.playersSample = {{"Steve<", "069a79f4-44e9-4726-a5be-fca90e38aaf5"}, {"x", ""}};
    q.motdPlain = "line\u2028two\u2029";
    // The split after A7 keeps the following a, itself a hex digit, out of the escape.
    q.motdLegacy = "\xC2\xA7" "aHi\t\"q\"\\";
    q.motdHtml = "<span style=\"color:#55FF55\">Hi</span><br>";
    q.versionName = "1.20 \x01\x7f";
    q.protocol = 763;
    q.software = "bad\xFF";
    q.mods = {"a@1.0", "b"};
    q.plugins = {""};
    q.iconUrl = "http://x/iconcache/u_v1.png";
    r.queries.push_back(q);
    r.errors = {"extra_bedrock_a bedrock@19132 failed: i/o timeout"};
    EXPECT_EQ(renderApiResponse(r), R"({
  "input": {
    "type": "bedrock",
    "addr": "a\u0026b",
    "port": 0
  },
  "tavrenserveruuid": "u",
  "classification": "DOMAIN_SRV_AND_A",
  "dns": {
    "srv": {
      "exists": true,
      "srv_dest_domain": "t.example",
      "srv_80port": false
    },
    "a": {
      "exists": true,
      "a_domain": "a.example",
      "c_domain": "n/a",
      "a_is_c": false,
      "a_80port": true
    }
  },
  "queries": [
    {
      "id": 1,
      "source": "srv",
      "type": "java",
      "host": "t.example",
      "ip": "::1",
      "port": 25565,
      "proxy_used": "3",
      "latency_ms": 12,
      "success": true,
      "online": true,
      "players_online": -1,
      "players_max": 20,
      "players_sample": [
        {
          "name": "Steve\u003c",
          "id": "069a79f4-44e9-4726-a5be-fca90e38aaf5"
        },
        {
          "name": "x",
          "id": ""
        }
      ],
      "motd_plain": "line\u2028two\u2029",
      "motd_legacy": "§aHi\t\"q\"\\",
      "motd_html": "\u003cspan style=\"color:#55FF55\"\u003eHi\u003c/span\u003e\u003cbr\u003e",
      "version_name": "1.20 \u0001)"
                                 "\x7f"
                                 R"(",
      "protocol": 763,
      "software": "bad\ufffd",
      "mods": [
        "a@1.0",
        "b"
      ],
      "plugins": [
        ""
      ],
      "icon_url": "http://x/iconcache/u_v1.png"
    }
  ],
  "errors": [
    "extra_bedrock_a bedrock@19132 failed: i/o timeout"
  ]
}
)");
}

TEST(RenderAPIResponse, QueryProtocolKeysInTheirPlaces) {
    QueryResult q;
    q.playersSample = {{"a", "b"}};
    q.queryPlayers = std::vector<std::string>{"Alex<", ""};
    q.software = "Paper";
    q.map = "world";
    q.gameType = "SMP";
    q.plugins = {"P 1"};
    ApiResponse r;
    r.queries = {q};
    const std::string doc = renderApiResponse(r);
    // The fragment starts with the bracket closing players_sample, so it checks the position of
    // query_players as well as its content.
    EXPECT_NE(doc.find(R"(      ],
      "query_players": [
        "Alex\u003c",
        ""
      ],
      "software": "Paper",
      "map": "world",
      "game_type": "SMP",
      "plugins": [)"),
              std::string::npos)
        << doc;

    // A query that named no one says so; one not made says nothing.
    r.queries[0].queryPlayers = std::vector<std::string>{};
    EXPECT_NE(renderApiResponse(r).find("\"query_players\": [],\n"), std::string::npos);
    // Resetting the optional removes the key, while the empty vector above keeps it.
    r.queries[0].queryPlayers.reset();
    EXPECT_EQ(renderApiResponse(r).find("query_players"), std::string::npos);
}

}  // namespace
}  // namespace strovik
