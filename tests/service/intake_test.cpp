/*
 * Pins down the two steps a request body goes through: decodeRequestPayload turns JSON into a
 * payload or refuses it, and validateRequestPayload then returns an error text or nothing.
 * Decoding checks JSON form and value types but lets odd values through, such as a negative port
 * or an empty addr. Validation judges the type, the address and the query port. The tables call
 * both functions directly, with no service running.
 */
#include "service/intake.hpp"

#include <gtest/gtest.h>

namespace strovik {
namespace {

TEST(DecodeRequestPayload, Accepts) {
    struct Case {
        const char* body;
        const char* type;
        const char* addr;
        std::optional<std::int64_t> port;
    };
    // Keys match in any letter case and the last duplicate wins. A later null differs by field: it
    // clears port but leaves an earlier type as it was. Text after the closing brace is ignored,
    // and a byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD. A bare null decodes
    // like an empty object.
    const Case cases[] = {
        {R"({"type":"java","addr":"a"})", "java", "a", std::nullopt},
        {R"({"TYPE":"java","ADDR":"a","extra":{"x":[1,{"type":5}]}})", "java", "a", std::nullopt},
        {R"({"type":"java","type":"bedrock","addr":"a"})", "bedrock", "a", std::nullopt},
        {R"({"type":"java","addr":"a","port":0})", "java", "a", 0},
        {R"({"type":"java","addr":"a","port":-5})", "java", "a", -5},
        {R"({"type":"java","addr":"a","port":9223372036854775807})", "java", "a", INT64_MAX},
        {R"({"type":"java","addr":"a","port":5,"port":null})", "java", "a", std::nullopt},
        {R"({"type":"java","addr":"a","type":null})", "java", "a", std::nullopt},
        {R"({"type":"java","addr":" a "} trailing text {)", "java", " a ", std::nullopt},
        {R"(  {"type":"java","addr":"a\u00e9"})", "java", "a\xC3\xA9", std::nullopt},
        {"{\"type\":\"java\",\"addr\":\"a\xFF\"}", "java", "a\xEF\xBF\xBD", std::nullopt},
        {"null", "", "", std::nullopt},
        {"{}", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto p = decodeRequestPayload(c.body);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->type, c.type);
        EXPECT_EQ(p->addr, c.addr);
        EXPECT_EQ(p->port, c.port);
    }
}

TEST(DecodeRequestPayload, QueryKeys) {
    struct Case {
        const char* body;
        bool query;
        std::optional<std::int64_t> queryPort;
    };
    // A port of 70000 decodes, because the range is checked in validation. A null resets query to
    // false and query_port to none, even after a real value. Similar names and keys inside nested
    // objects do not count, so their wrong types do no harm.
    const Case cases[] = {
        {R"({"type":"java","addr":"a"})", false, std::nullopt},
        {R"({"type":"java","addr":"a","query":true})", true, std::nullopt},
        {R"({"type":"java","addr":"a","QUERY":true,"Query_Port":25575})", true, 25575},
        {R"({"type":"java","addr":"a","query":false,"query_port":70000})", false, 70000},
        {R"({"type":"java","addr":"a","query":true,"query":null})", false, std::nullopt},
        {R"({"type":"java","addr":"a","query_port":5,"query_port":null})", false, std::nullopt},
        {R"({"type":"java","addr":"a","queryport":"x","query_ports":true,"x":{"query":"y"}})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto p = decodeRequestPayload(c.body);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->query, c.query);
        EXPECT_EQ(p->queryPort, c.queryPort);
    }
}

TEST(DecodeRequestPayload, RefusesAsInvalidJson) {
    // Numbers must be written as plain integers: 1e3 and 25575.0 are refused although their values
    // are whole. 9223372036854775808 is one more than INT64_MAX, and 18446744073709551615 would
    // turn into -1 if it were cast to a signed 64-bit integer. Besides null, a top-level value
    // must be an object.
    for (const char* body : {"", "   ", "{", R"({"type":"java",})", R"({"type":"java","addr":"a","port":"25565"})",
                             R"({"type":"java","addr":"a","port":25565.5})", R"({"type":"java","addr":"a","port":1e3})",
                             R"({"type":"java","addr":"a","port":9223372036854775808})", R"({"type":5})",
                             R"({"addr":["a"]})", R"({"addr":{"x":1}})", R"({"type":true})", "[]", "\"java\"", "42",
                             "true", R"({"query":"true"})", R"({"query":1})", R"({"query":[true]})",
                             R"({"query_port":"25575"})", R"({"query_port":25575.0})", R"({"query_port":false})",
                             R"({"query_port":18446744073709551615})"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(decodeRequestPayload(body).has_value());
    }
}

TEST(DecodeRequestPayload, DeepIgnoredValuesAreNoProblem) {
    // Nesting under an ignored key still has a limit, somewhere between these two depths: 5000
    // arrays pass, 200000 are refused by returning no payload.
    std::string deep = R"({"type":"java","addr":"a","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    EXPECT_TRUE(decodeRequestPayload(deep).has_value());
    std::string tooDeep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_FALSE(decodeRequestPayload(tooDeep).has_value());
}

// A payload as the intake would make it; the query fields default to none.
RequestPayload payload(std::string type, std::string addr, std::optional<std::int64_t> port, bool query = false,
                       std::optional<std::int64_t> queryPort = {}) {
    RequestPayload p;
    p.type = std::move(type);
    p.addr = std::move(addr);
    p.port = port;
    p.query = query;
    p.queryPort = queryPort;
    return p;
}

TEST(ValidateRequestPayload, Texts) {
    struct Case {
        RequestPayload p;
        std::optional<std::string_view> want;
    };
    // The first failing check decides the text, in the order type, blank addr, addr length,
    // query_port. So a wrong type with an overlong addr reports the type, and an overlong addr of
    // spaces alone is "addr required". Length counts the untrimmed bytes: one space plus
    // kMaxAddrBytes letters is too long. The query_port range matters only when query is true.
    const Case cases[] = {
        {payload("java", "a", {}), std::nullopt},
        {payload("bedrock", " a", {}), std::nullopt},
        {payload("Java", "a", {}), "type must be 'java' or 'bedrock'"},
        {payload(" java", "a", {}), "type must be 'java' or 'bedrock'"},
        {payload("", "", {}), "type must be 'java' or 'bedrock'"},
        {payload("java", "  \t", {}), "addr required"},
        {payload("java", "", {}), "addr required"},
        {payload("java", std::string(kMaxAddrBytes, 'a'), {}), std::nullopt},
        {payload("java", std::string(kMaxAddrBytes + 1, 'a'), {}), "addr too long"},
        {payload("bedrock", " " + std::string(kMaxAddrBytes, 'a'), {}), "addr too long"},
        {payload("java", std::string(kMaxAddrBytes + 1, ' '), {}), "addr required"},
        {payload("Java", std::string(kMaxAddrBytes + 1, 'a'), {}), "type must be 'java' or 'bedrock'"},
        {payload("java", "a", {}, true, 1), std::nullopt},
        {payload("java", "a", {}, true, 65535), std::nullopt},
        {payload("java", "a", {}, true, {}), std::nullopt},
        {payload("java", "a", {}, true, 0), "query_port must be between 1 and 65535"},
        {payload("java", "a", {}, true, 65536), "query_port must be between 1 and 65535"},
        {payload("java", "a", {}, true, -1), "query_port must be between 1 and 65535"},
        {payload("java", "a", {}, false, 0), std::nullopt},
        {payload("java", "", {}, true, 0), "addr required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p.type + "/" + c.p.addr);
        EXPECT_EQ(validateRequestPayload(c.p), c.want);
    }
}

}  // namespace
}  // namespace strovik
