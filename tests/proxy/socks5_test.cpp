/*
 * Checks a SOCKS5 client on two levels: functions that build messages or decode them from byte
 * buffers, and coroutines that run the handshake, CONNECT and UDP ASSOCIATE over a TCP socket. The
 * exchange tests give a scripted fake server its reads, writes, pauses and closes, run the client
 * against it through runAgainst, and compare the error and the bytes the server received with what
 * is expected. Those bytes are fetched only after the fake's connections are done. Error texts and
 * read sizes are pinned exactly almost throughout, so a change of wording or of read order in the
 * client shows up here.
 */
#include "proxy/socks5.hpp"

#include "../support/fake_socks5.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace strovik {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::FakeSocks5;
using test::Socks5Step;
namespace fake = test::fake;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lets expected messages be written field by field, with no separators or lengths added.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Makes a mismatch print as readable bytes. Each byte takes two digits and a space, which with the
// terminating zero fills the four characters of buf: 0x0A becomes "0A ".
std::string hex(const Bytes& b) {
    std::string out;
    char buf[4];
    for (auto c : b) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// What an exchange against the fake came to: its error (empty on success)
// and, after a success, whether the stream carries the destination's bytes.
struct Outcome {
    std::string err;
    // Stays empty without a probe, and is shorter than "hello" when the stream ends early.
    std::string echoed;
};

// Connects to the fake, runs `exchange`, and on success sends "hello"
// through and reads the echo when `probeEcho` is set.
Outcome runAgainst(FakeSocks5& f, std::function<asio::awaitable<Result<void>>(tcp::socket&)> exchange,
                   bool probeEcho = false) {
    // The coroutine uses the captures of this closure, and the closure is a temporary of the
    // return statement, so the coroutine has to finish inside the runUntilDone call.
    return test::runUntilDone([&]() -> asio::awaitable<Outcome> {
        tcp::socket s(co_await asio::this_coro::executor);
        // A failed connect throws, since plain use_awaitable turns error codes into exceptions. It
        // is therefore kept apart from a failure of the exchange, which comes back in Outcome.
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), f.port()}, asio::use_awaitable);
        Outcome o;
        auto r = co_await exchange(s);
        if (!r) {
            o.err = r.error().text();
            co_return o;
        }
        if (probeEcho) {
            co_await asio::async_write(s, asio::buffer(std::string_view("hello")), asio::use_awaitable);
            std::string back(5, '\0');
            // as_tuple hands back the error next to the byte count instead of throwing. If the
            // stream closes after three bytes, n is 3 and the caller compares a three-character
            // echo.
            auto [ec, n] = co_await asio::async_read(s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
            o.echoed = back.substr(0, n);
        }
        co_return o;
    }());
}

// The user name alone decides whether the greeting offers user/password next to no authentication;
// a password without a user changes nothing. In the user/password message each field follows a
// one-byte length, so an empty password is a single zero byte.
TEST(Socks5Encoding, GreetingAndUserPass) {
    EXPECT_EQ(buildSocks5Greeting({"h", "1", "", "", 0}), (Bytes{0x05, 0x01, 0x00}));
    EXPECT_EQ(buildSocks5Greeting({"h", "1", "", "pw-alone-does-not-count", 0}), (Bytes{0x05, 0x01, 0x00}));
    EXPECT_EQ(buildSocks5Greeting({"h", "1", "u", "", 0}), (Bytes{0x05, 0x02, 0x00, 0x02}));

    EXPECT_EQ(*buildSocks5UserPassRequest("bob", ""), cat({{0x01, 0x03}, bytesOf("bob"), {0x00}}));
    EXPECT_EQ(*buildSocks5UserPassRequest("alice", "pw"), cat({{0x01, 0x05}, bytesOf("alice"), {0x02}, bytesOf("pw")}));
    std::string max(255, 'u');
    // 255 is the largest value a one-byte length can hold, so both fields at 255 still fit and 256
    // is refused.
    EXPECT_TRUE(buildSocks5UserPassRequest(max, max));
    std::string longSecret(256, 'S');
    auto u = buildSocks5UserPassRequest(longSecret, "x");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text(), "socks5 user name is longer than 255 bytes");
    auto p = buildSocks5UserPassRequest("x", longSecret);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "socks5 password is longer than 255 bytes");
}

// The destination is split into host and port, then the host goes out as an IPv4 address, an IPv6
// address or a name. The port follows in network byte order: 25565 is 0x63DD, hence 0x63, 0xDD.
TEST(Socks5Encoding, ConnectRequest) {
    struct Case {
        const char* name;
        std::string dest;
        Bytes want;
        // Empty when the request must be built; otherwise the exact error, and want is not
        // compared.
        std::string err;
    };
    const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    const Case cases[] = {
        {"ipv4", "192.0.2.10:25565", {0x05, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x0A, 0x63, 0xDD}, ""},
        {"ipv4-mapped ipv6 goes as ipv4", "[::ffff:192.0.2.10]:25565",
         {0x05, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x0A, 0x63, 0xDD}, ""},
        {"ipv6", "[2001:db8::1]:25565", cat({{0x05, 0x01, 0x00, 0x04}, v6, {0x63, 0xDD}}), ""},
        {"host name", "mc.example:80", cat({{0x05, 0x01, 0x00, 0x03, 10}, bytesOf("mc.example"), {0x00, 0x50}}), ""},
        {"zoned ipv6 goes as a name", "[fe80::1%eth0]:1",
         cat({{0x05, 0x01, 0x00, 0x03, 12}, bytesOf("fe80::1%eth0"), {0x00, 0x01}}), ""},
        {"leading-zero ipv4 is a name", "010.0.0.1:1",
         cat({{0x05, 0x01, 0x00, 0x03, 9}, bytesOf("010.0.0.1"), {0x00, 0x01}}), ""},
        {"port with sign", "192.0.2.10:+80", {0x05, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x0A, 0x00, 0x50}, ""},
        {"port 0 and 65535 fit", "192.0.2.10:65535", {0x05, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x0A, 0xFF, 0xFF}, ""},
        {"port too large", "192.0.2.10:65536", {}, "socks5 destination port out of range: 65536"},
        {"negative port", "192.0.2.10:-1", {}, "socks5 destination port out of range: -1"},
        {"non-numeric port", "192.0.2.10:abc", {}, "strconv.Atoi: parsing \"abc\": invalid syntax"},
        {"empty port", "192.0.2.10:", {}, "strconv.Atoi: parsing \"\": invalid syntax"},
        {"unbracketed ipv6", "2001:db8::1:25565", {}, "address 2001:db8::1:25565: too many colons in address"},
        {"no port", "mc.example", {}, "address mc.example: missing port in address"},
        {"name too long", std::string(256, 'a') + ":25565", {}, "socks5 destination host name is longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = buildSocks5ConnectRequest(c.dest);
        if (!c.err.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.err);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(hex(*r), hex(c.want));
    }
    auto max = buildSocks5ConnectRequest(std::string(255, 'a') + ":1");
    ASSERT_TRUE(max);
    // Four head bytes, one length byte, 255 name bytes and two port bytes make 262.
    EXPECT_EQ(max->size(), 4u + 1 + 255 + 2);
}

// Decodes a reply from a buffer that may hold too little or too much. The version is judged before
// the reply code and the code before the address type, and a refused head is reported without
// waiting for the address.
TEST(Socks5Decoding, CommandReplies) {
    using C = Socks5Command;
    struct Case {
        const char* name;
        C cmd;
        Bytes buf;
        std::string err;
        // Length of the reply itself, without what follows: the trailing 0xEE in two rows must not
        // be counted. It is 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22 for IPv6 and 4 + 1 + 9 + 2 =
        // 16 for "localhost".
        std::size_t size;
    };
    // A buffer that ends where a field starts gives "EOF", one that ends inside a field gives
    // "unexpected EOF". For CONNECT the address and port count as one field, for UDP ASSOCIATE as
    // two. That is why four address bytes without a port are a plain "EOF" in the UDP row.
    const Case cases[] = {
        {"connect ipv4", C::connect, {5, 0, 0, 1, 1, 2, 3, 4, 0, 80, 0xEE}, "", 10},
        {"connect ipv6", C::connect, cat({{5, 0, 0, 4}, Bytes(16, 0), {0, 80}}), "", 22},
        {"connect name of length 0 takes 4+1+2", C::connect, {5, 0, 0, 3, 0, 0, 80, 0xEE}, "", 7},
        {"connect rsv not examined", C::connect, {5, 0, 0x77, 1, 1, 2, 3, 4, 0, 80}, "", 10},
        {"connect version 4", C::connect, {4, 0, 0, 1}, "invalid socks version in connect reply: 4", 0},
        {"connect refused", C::connect, {5, 5, 0, 1}, "socks connect failed, REP=5", 0},
        {"connect unknown atyp", C::connect, {5, 0, 0, 2}, "unknown ATYP in connect reply: 2", 0},
        {"connect empty", C::connect, {}, "EOF", 0},
        {"connect partial head", C::connect, {5, 0}, "unexpected EOF", 0},
        {"connect head only", C::connect, {5, 0, 0, 1}, "EOF", 0},
        {"connect partial address", C::connect, {5, 0, 0, 1, 1, 2}, "unexpected EOF", 0},
        {"connect name length only", C::connect, {5, 0, 0, 3, 4}, "EOF", 0},
        {"udp zeros", C::udpAssociate, {5, 0, 0, 1, 0, 0, 0, 0, 0x1F, 0x90}, "", 10},
        {"udp address then end", C::udpAssociate, {5, 0, 0, 1, 127, 0, 0, 1}, "EOF", 0},
        {"udp name", C::udpAssociate, cat({{5, 0, 0, 3, 9}, bytesOf("localhost"), {0x1F, 0x90}}), "", 16},
        {"udp version 0", C::udpAssociate, {0, 0, 0, 1}, "invalid socks version in udp associate: 0", 0},
        {"udp refused", C::udpAssociate, {5, 1, 0, 1}, "udp associate failed, REP=1", 0},
        {"udp unknown atyp", C::udpAssociate, {5, 0, 0, 5}, "unknown ATYP in udp associate reply: 5", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseSocks5Reply(c.buf, c.cmd);
        if (!c.err.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.err);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->size, c.size);
    }
    // The parser reports an all-zero address as it stands; replacing it with the proxy's address
    // is left to socks5UdpAssociate. The port bytes 0x1F, 0x90 are 31 * 256 + 144 = 8080.
    auto zeros = parseSocks5Reply(Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0x1F, 0x90}, C::udpAssociate);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->ip->to_string(), "0.0.0.0");
    EXPECT_EQ(zeros->port, 8080);
    auto named = parseSocks5Reply(cat({{5, 0, 0, 3, 9}, bytesOf("localhost"), {0x1F, 0x90}}), C::udpAssociate);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->host, "localhost");
    // A reply that carries a name fills host and leaves ip unset, so callers have to look at ip
    // before they use it.
    EXPECT_FALSE(named->ip);
}

// The reads an exchange makes are where a cut stream says "EOF" rather than
// "unexpected EOF", so they are pinned field by field.
TEST(Socks5Decoding, ReplyReadsEndWhereFieldsEnd) {
    using C = Socks5Command;
    struct Case {
        const char* name;
        C cmd;
        Bytes reply;
        // Sizes of the successive reads, which together must cover the reply exactly.
        std::vector<std::size_t> reads;
    };
    // CONNECT takes address and port in one read (4 + 2 = 6, 16 + 2 = 18), UDP ASSOCIATE in two. A
    // name needs its length byte first, because that sets the size of the next read. An empty name
    // causes no read of its own, since a size of 0 already means that the reply is complete.
    const Case cases[] = {
        {"connect ipv4", C::connect, {5, 0, 0, 1, 1, 2, 3, 4, 0, 80}, {4, 6}},
        {"connect ipv6", C::connect, cat({{5, 0, 0, 4}, Bytes(16, 0), {0, 80}}), {4, 18}},
        {"connect name", C::connect, cat({{5, 0, 0, 3, 4}, bytesOf("host"), {0, 80}}), {4, 1, 6}},
        {"connect empty name", C::connect, {5, 0, 0, 3, 0, 0, 80}, {4, 1, 2}},
        {"udp ipv4", C::udpAssociate, {5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}, {4, 4, 2}},
        {"udp ipv6", C::udpAssociate, cat({{5, 0, 0, 4}, Bytes(16, 0), {0x1F, 0x90}}), {4, 16, 2}},
        {"udp name", C::udpAssociate, cat({{5, 0, 0, 3, 9}, bytesOf("localhost"), {0x1F, 0x90}}), {4, 1, 9, 2}},
        {"udp empty name", C::udpAssociate, {5, 0, 0, 3, 0, 0x1F, 0x90}, {4, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> reads;
        std::size_t got = 0;
        // Plays the part of a reader: show the bytes received so far, ask how many to read next,
        // stop at 0. For the CONNECT reply with "host" the received count goes 0, 4, 5, 11 and the
        // answers are 4, 1, 6, 0.
        for (;;) {
            auto next = socks5ReplyNextRead(std::span(c.reply).first(got), c.cmd);
            ASSERT_TRUE(next) << next.error().text();
            if (*next == 0) break;
            reads.push_back(*next);
            got += *next;
            // Keeps first(got) within the buffer in the next round; asking a span for more than it
            // holds is undefined.
            ASSERT_LE(got, c.reply.size());
        }
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(got, c.reply.size());
    }
    // A refused head asks for nothing more.
    EXPECT_EQ(socks5ReplyNextRead(Bytes{5, 5, 0, 1}, C::connect).error().text(), "socks connect failed, REP=5");
    EXPECT_EQ(socks5ReplyNextRead(Bytes{5, 0, 0, 9}, C::udpAssociate).error().text(),
              "unknown ATYP in udp associate reply: 9");
}

// The value of a method reply tells whether the user/password exchange must follow. Method 2 leads
// there only if the entry has a user name, otherwise it is an error.
TEST(Socks5Decoding, MethodAndAuthReplies) {
    const ProxyEntry anon{"h", "1", "", "", 0};
    const ProxyEntry user{"h", "1", "u", "p", 0};
    EXPECT_EQ(*parseSocks5MethodReply(5, 0x00, user), false);
    EXPECT_EQ(*parseSocks5MethodReply(5, 0x02, user), true);
    EXPECT_EQ(*parseSocks5MethodReply(5, 0x01, anon), false);  // not offered: taken as no auth
    EXPECT_EQ(parseSocks5MethodReply(5, 0x02, anon).error().text(), "proxy requires auth but no credentials given");
    EXPECT_EQ(parseSocks5MethodReply(5, 0xFF, user).error().text(), "no acceptable auth methods");
    EXPECT_EQ(parseSocks5MethodReply(4, 0x00, user).error().text(), "invalid socks version: 4");
    EXPECT_TRUE(parseSocks5UserPassReply(0x01, 0x00));
    // Only the status byte decides; the version byte in front of it may be anything, here 5
    // instead of 1.
    EXPECT_TRUE(parseSocks5UserPassReply(0x05, 0x00));
    EXPECT_EQ(parseSocks5UserPassReply(0x01, 0x01).error().text(), "socks5 user/pass auth failed");
}

TEST(Socks5UDPHeader, BuildAndParse) {
    const Bytes payload = bytesOf("PING");
    const Bytes v4 = {192, 0, 2, 10};
    // The IPv6 form of 192.0.2.10. It must produce the same datagram as the four-byte form, so the
    // header carries address type 1 and not 4.
    const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 10};
    const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    // Port 19132 is 0x4ABC, written high byte first.
    const Bytes wantV4 = cat({{0, 0, 0, 1, 0xC0, 0x00, 0x02, 0x0A, 0x4A, 0xBC}, payload});
    EXPECT_EQ(hex(*buildSocks5UdpDatagram(v4, 19132, payload)), hex(wantV4));
    EXPECT_EQ(hex(*buildSocks5UdpDatagram(mapped, 19132, payload)), hex(wantV4));
    EXPECT_EQ(hex(*buildSocks5UdpDatagram(asio::ip::make_address("192.0.2.10"), 19132, payload)), hex(wantV4));
    EXPECT_EQ(hex(*buildSocks5UdpDatagram(v6, 19132, payload)), hex(cat({{0, 0, 0, 4}, v6, {0x4A, 0xBC}, payload})));
    // Only 4 and 16 bytes make an address, so the rows try an empty one and the lengths next to
    // those two.
    for (const Bytes& bad : {Bytes{}, Bytes{1, 2, 3}, Bytes(5, 0), Bytes(15, 0), Bytes(17, 0)}) {
        SCOPED_TRACE(bad.size());
        auto r = buildSocks5UdpDatagram(bad, 1, payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "invalid IP for socks5 udp");
    }
    // The port parameter is wider than 16 bits, so 65536 and -1 arrive intact and are refused
    // instead of wrapping to 0 and 65535.
    EXPECT_EQ(buildSocks5UdpDatagram(v4, 65536, payload).error().text(), "invalid port for socks5 udp: 65536");
    EXPECT_EQ(buildSocks5UdpDatagram(v4, -1, payload).error().text(), "invalid port for socks5 udp: -1");

    struct Case {
        const char* name;
        Bytes buf;
        std::string err;
        Bytes payload;
    };
    // Ten bytes, the size of an IPv4 header (4 + 4 + 2), are required before the address type is
    // looked at. Past that, each type needs its own length: the short IPv6 row has 14 of 22 bytes,
    // the long name 50 of 207. The first three bytes are not examined, so a datagram with a
    // fragment number yields its payload like any other.
    const Case cases[] = {
        {"nine bytes", Bytes(9, 0), "short udp datagram", {}},
        {"ipv4 header only", {0, 0, 0, 1, 1, 2, 3, 4, 0, 1}, "", {}},
        {"ipv4 with payload", cat({{0, 0, 0, 1, 1, 2, 3, 4, 0, 1}, payload}), "", payload},
        {"fragment taken whole", cat({{9, 9, 7, 1, 1, 2, 3, 4, 0, 1}, payload}), "", payload},
        {"ipv6", cat({{0, 0, 0, 4}, v6, {0, 1}, payload}), "", payload},
        {"ipv6 short", cat({{0, 0, 0, 4}, Bytes(10, 0)}), "short buffer", {}},
        {"name", cat({{0, 0, 0, 3, 3}, bytesOf("abc"), {0, 1}, payload}), "", payload},
        {"name longer than datagram", cat({{0, 0, 0, 3, 200}, Bytes(45, 0)}), "short buffer", {}},
        {"unknown atyp", {0, 0, 0, 2, 0, 0, 0, 0, 0, 0}, "unknown atyp 2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseSocks5UdpDatagram(c.buf);
        if (!c.err.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.err);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(Bytes(r->begin(), r->end()), c.payload);
        // Because the result points into the datagram, the buffer has to outlive it. For an empty
        // payload only the size is checked, not where it points.
        if (!r->empty()) {
            EXPECT_EQ(r->data() + r->size(), c.buf.data() + c.buf.size());  // a view, not a copy
        }
    }
}

// Runs greeting, method choice and, where asked for, user/password against the scripted server.
// The read sizes in the scripts follow from the entry: the greeting is 3 bytes without a user and
// 4 with one, the login 1 + 1 + 5 + 1 + 2 = 10 bytes for alice and 1 + 1 + 3 + 1 = 6 for bob.
TEST(Socks5Exchange, Handshake) {
    const ProxyEntry anon{"127.0.0.1", "1", "", "", 0};
    const ProxyEntry alice{"127.0.0.1", "1", "alice", "pw", 0};
    const ProxyEntry bob{"127.0.0.1", "1", "bob", "", 0};
    // The bad length is found before the greeting goes out, so the server must receive nothing at
    // all, not just no login.
    const ProxyEntry tooLong{"127.0.0.1", "1", std::string(256, 'S'), "pw", 0};
    const Bytes alicePass = cat({{0x01, 0x05}, bytesOf("alice"), {0x02}, bytesOf("pw")});
    struct Case {
        const char* name;
        const ProxyEntry* p;
        std::vector<Socks5Step> script;
        std::string err;
        Bytes sent;
    };
    // Each server answer is two bytes. One byte and then a close is "unexpected EOF", a close
    // before the first byte is "EOF", and two bytes in separate segments are put together. A
    // method the client did not offer counts as no authentication, so nothing more is sent.
    const Case cases[] = {
        {"no user, no auth", &anon, {fake::read(3), fake::write({5, 0})}, "", {5, 1, 0}},
        {"user offered, proxy wants none", &alice, {fake::read(4), fake::write({5, 0})}, "", {5, 2, 0, 2}},
        {"user/pass accepted",
         &alice,
         {fake::read(4), fake::write({5, 2}), fake::read(10), fake::write({1, 0})},
         "",
         cat({{5, 2, 0, 2}, alicePass})},
        {"only STATUS counts", &alice, {fake::read(4), fake::write({5, 2}), fake::read(10), fake::write({5, 0})}, "",
         cat({{5, 2, 0, 2}, alicePass})},
        {"user/pass refused",
         &alice,
         {fake::read(4), fake::write({5, 2}), fake::read(10), fake::write({1, 1})},
         "socks5 user/pass auth failed",
         cat({{5, 2, 0, 2}, alicePass})},
        {"empty password is PLEN 0",
         &bob,
         {fake::read(4), fake::write({5, 2}), fake::read(6), fake::write({1, 0})},
         "",
         cat({{5, 2, 0, 2}, {1, 3}, bytesOf("bob"), {0}})},
        {"auth asked of an entry without user", &anon, {fake::read(3), fake::write({5, 2})},
         "proxy requires auth but no credentials given", {5, 1, 0}},
        {"no acceptable methods", &alice, {fake::read(4), fake::write({5, 0xFF})}, "no acceptable auth methods",
         {5, 2, 0, 2}},
        {"version 4", &anon, {fake::read(3), fake::write({4, 0})}, "invalid socks version: 4", {5, 1, 0}},
        {"method not offered", &anon, {fake::read(3), fake::write({5, 1})}, "", {5, 1, 0}},
        {"reply split in two segments", &anon, {fake::read(3), fake::write({5}), fake::pause(50), fake::write({0})}, "",
         {5, 1, 0}},
        {"close after one byte", &anon, {fake::read(3), fake::write({5}), fake::close()}, "unexpected EOF", {5, 1, 0}},
        {"close before any byte", &anon, {fake::read(3), fake::close()}, "EOF", {5, 1, 0}},
        {"auth reply cut short", &alice, {fake::read(4), fake::write({5, 2}), fake::read(10), fake::close()}, "EOF",
         cat({{5, 2, 0, 2}, alicePass})},
        {"overlong user refused before sending", &tooLong, {fake::hold()}, "socks5 user name is longer than 255 bytes",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocks5 f(c.script);
        auto o = runAgainst(f, [&](tcp::socket& s) { return socks5Handshake(s, *c.p); });
        EXPECT_EQ(o.err, c.err);
        // Wait first, then fetch: until the fake is done, its record of received bytes may still
        // be growing.
        EXPECT_TRUE(f.waitConnectionsDone());
        auto got = f.received();
        // runAgainst opens a single connection, so got[0] holds all that was sent; no record at
        // all counts as no bytes.
        EXPECT_EQ(hex(got.empty() ? Bytes{} : got[0]), hex(c.sent));
    }
}

TEST(Socks5Exchange, Connect) {
    const Bytes req = {0x05, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x0A, 0x63, 0xDD};
    struct Case {
        const char* name;
        std::string dest;
        std::vector<Socks5Step> script;
        std::string err;
        Bytes sent;
    };
    // The bound address is not used, but it must be consumed to its exact length. Reading ten
    // bytes for the empty name, whose reply has 4 + 1 + 2 = 7, would swallow part of the echo or
    // wait for more; reading too few would leave address bytes in front of it. The segmented reply
    // arrives as 2 + 3 + 5 bytes.
    const Case cases[] = {
        {"ipv4 bound address", "192.0.2.10:25565",
         {fake::read(10), fake::write({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34}), fake::echo()}, "", req},
        {"ipv6 bound address", "192.0.2.10:25565",
         {fake::read(10), fake::write(cat({{5, 0, 0, 4}, Bytes(16, 7), {0x12, 0x34}})), fake::echo()}, "", req},
        {"name of length 0 is 4+1+2 bytes", "192.0.2.10:25565",
         {fake::read(10), fake::write({5, 0, 0, 3, 0, 0x12, 0x34}), fake::echo()}, "", req},
        {"bound name", "192.0.2.10:25565",
         {fake::read(10), fake::write(cat({{5, 0, 0, 3, 4}, bytesOf("host"), {0x12, 0x34}})), fake::echo()}, "", req},
        {"reply in segments", "192.0.2.10:25565",
         {fake::read(10), fake::write({5, 0}), fake::pause(30), fake::write({0, 1, 10}), fake::pause(30),
          fake::write({0, 0, 1, 0x12, 0x34}), fake::echo()},
         "", req},
        {"destination refused", "192.0.2.10:25565", {fake::read(10), fake::write({5, 5, 0, 1})},
         "socks connect failed, REP=5", req},
        {"version 4", "192.0.2.10:25565", {fake::read(10), fake::write({4, 0, 0, 1})},
         "invalid socks version in connect reply: 4", req},
        {"unknown atyp", "192.0.2.10:25565", {fake::read(10), fake::write({5, 0, 0, 9})},
         "unknown ATYP in connect reply: 9", req},
        {"closed inside the bound address", "192.0.2.10:25565",
         {fake::read(10), fake::write({5, 0, 0, 1, 10, 0}), fake::close()}, "unexpected EOF", req},
        {"closed after the head", "192.0.2.10:25565", {fake::read(10), fake::write({5, 0, 0, 1}), fake::close()},
         "EOF", req},
        {"port out of range sends nothing", "192.0.2.10:99999", {fake::hold()},
         "socks5 destination port out of range: 99999", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocks5 f(c.script);
        // The last argument turns on the echo probe, which has an effect only after a successful
        // exchange.
        auto o = runAgainst(f, [&](tcp::socket& s) { return socks5Connect(s, c.dest); }, true);
        EXPECT_EQ(o.err, c.err);
        // After a success the stream is at the destination's first byte.
        if (c.err.empty()) {
            EXPECT_EQ(o.echoed, "hello");
        }
        EXPECT_TRUE(f.waitConnectionsDone());
        auto got = f.received();
        Bytes sent = got.empty() ? Bytes{} : got[0];
        // After a success the server has 10 request bytes and 5 of "hello"; cutting to 10 leaves
        // the request. The min keeps resize from padding a short record with zeros. Failed rows
        // stay uncut, so stray bytes would show.
        if (c.err.empty()) sent.resize(std::min(sent.size(), c.sent.size()));  // drop the echoed probe
        EXPECT_EQ(hex(sent), hex(c.sent));
    }
}

// Only a refusal the proxy relays from the destination (REP 3 to 6) clears
// the proxy; every other failure of the reply is the proxy's own.
TEST(Socks5Exchange, ConnectBlame) {
    using B = Socks5Blame;
    struct Case {
        const char* name;
        std::vector<Socks5Step> reply;
        B blame;
    };
    // A relayed refusal counts only in a complete and valid head. With version 4 the code 5 is not
    // believed, and a stream that ends after {5, 5} blames the proxy although the code had already
    // arrived.
    const Case cases[] = {
        {"network unreachable", {fake::write({5, 3, 0, 1})}, B::destination},
        {"TTL expired", {fake::write({5, 6, 0, 1})}, B::destination},
        {"general failure", {fake::write({5, 1, 0, 1})}, B::proxy},
        {"command not supported", {fake::write({5, 7, 0, 1})}, B::proxy},
        {"refusal in a SOCKS4 head", {fake::write({4, 5, 0, 1})}, B::proxy},
        {"unknown atyp", {fake::write({5, 0, 0, 9})}, B::proxy},
        {"closed inside the address", {fake::write({5, 0, 0, 1, 10}), fake::close()}, B::proxy},
        {"closed inside the head", {fake::write({5, 5}), fake::close()}, B::proxy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share this step: the server takes the ten-byte IPv4 request before it plays the
        // row's answer.
        std::vector<Socks5Step> script{fake::read(10)};
        script.insert(script.end(), c.reply.begin(), c.reply.end());
        FakeSocks5 f(script);
        B blame = c.blame == B::proxy ? B::destination : B::proxy;  // the exchange must set it
        auto o = runAgainst(f, [&](tcp::socket& s) { return socks5Connect(s, "192.0.2.10:25565", &blame); });
        EXPECT_NE(o.err, "");
        EXPECT_EQ(blame, c.blame);
        EXPECT_TRUE(f.waitConnectionsDone());
    }
}

TEST(Socks5Exchange, UDPAssociate) {
    const Bytes req(kSocks5UdpAssociateRequest.begin(), kSocks5UdpAssociateRequest.end());
    struct Case {
        const char* name;
        std::vector<Socks5Step> script;
        std::string err;  // a prefix
        std::string relay;
    };
    // Address and port are separate reads here, so a close after the four address bytes is "EOF",
    // while one of two port bytes gives "unexpected EOF". In a CONNECT reply the first of these
    // would be "unexpected EOF" too. The empty relay name is a complete reply and fails later,
    // when it is resolved.
    const Case cases[] = {
        {"0.0.0.0 is the proxy itself", {fake::read(10), fake::write({5, 0, 0, 1, 0, 0, 0, 0, 0x1F, 0x90})}, "",
         "127.0.0.1:8080"},
        {":: is the proxy itself", {fake::read(10), fake::write(cat({{5, 0, 0, 4}, Bytes(16, 0), {0x1F, 0x90}}))}, "",
         "127.0.0.1:8080"},
        {"ipv4", {fake::read(10), fake::write({5, 0, 0, 1, 127, 0, 0, 9, 0x1F, 0x90})}, "", "127.0.0.9:8080"},
        {"ipv6", {fake::read(10), fake::write(cat({{5, 0, 0, 4}, Bytes(15, 0), {1}, {0x1F, 0x90}}))}, "",
         "[::1]:8080"},
        {"refused", {fake::read(10), fake::write({5, 1, 0, 1})}, "udp associate failed, REP=1", ""},
        {"version 0", {fake::read(10), fake::write({0, 0, 0, 1})}, "invalid socks version in udp associate: 0", ""},
        {"unknown atyp", {fake::read(10), fake::write({5, 0, 0, 2})}, "unknown ATYP in udp associate reply: 2", ""},
        {"empty relay name", {fake::read(10), fake::write({5, 0, 0, 3, 0, 0x1F, 0x90})},
         "failed to resolve udp relay domain: ", ""},
        {"cut inside the port", {fake::read(10), fake::write({5, 0, 0, 1, 127, 0, 0, 1, 0x1F}), fake::close()},
         "unexpected EOF", ""},
        {"closed after the address", {fake::read(10), fake::write({5, 0, 0, 1, 127, 0, 0, 1}), fake::close()}, "EOF",
         ""},
        {"closed after the name",
         {fake::read(10), fake::write(cat({{5, 0, 0, 3, 9}, bytesOf("localhost")})), fake::close()},
         "EOF",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocks5 f(c.script);
        std::string relay;
        // runAgainst expects an exchange without a value, so the endpoint leaves through relay. On
        // failure relay stays empty, as the failing rows expect.
        auto o = runAgainst(f, [&](tcp::socket& s) -> asio::awaitable<Result<void>> {
            auto r = co_await socks5UdpAssociate(s);
            if (!r) co_return r.error();
            relay = joinHostPort(r->address().to_string(), r->port());
            co_return Result<void>();
        });
        // Success needs a branch of its own: each text starts with an empty prefix, so the check
        // below would let any error pass.
        if (c.err.empty()) {
            EXPECT_EQ(o.err, "");
        } else {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It leaves open what the resolver says after the colon.
            EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
        }
        EXPECT_EQ(relay, c.relay);
        EXPECT_TRUE(f.waitConnectionsDone());
        auto got = f.received();
        EXPECT_EQ(hex(got.empty() ? Bytes{} : got[0]), hex(req));
    }
}

// A relay given as a name has to be resolved before it can be used as an endpoint.
TEST(Socks5Exchange, UDPAssociateResolvesRelayName) {
    FakeSocks5 f({fake::read(10), fake::write(cat({{5, 0, 0, 3, 9}, bytesOf("localhost"), {0x1F, 0x90}}))});
    asio::ip::udp::endpoint relay;
    auto o = runAgainst(f, [&](tcp::socket& s) -> asio::awaitable<Result<void>> {
        auto r = co_await socks5UdpAssociate(s);
        if (!r) co_return r.error();
        relay = *r;
        co_return Result<void>();
    });
    // Stops here on an error, as relay would then still be a default endpoint and the checks below
    // would mislead.
    ASSERT_EQ(o.err, "");
    EXPECT_TRUE(relay.address().is_loopback()) << relay.address().to_string();
    EXPECT_EQ(relay.port(), 8080);
}

}  // namespace
}  // namespace strovik
