/*
 * Speaks the client side of SOCKS5 over an already connected TCP socket. Pure functions build and
 * decode the messages, and the coroutines further down move those bytes over the socket. A
 * connection first goes through socks5Handshake and then carries one command, either socks5Connect
 * or socks5UdpAssociate. Replies vary in length, so one function works out from the bytes so far
 * how many to read next; both the socket reader and the buffer decoder follow it, and neither
 * takes a byte beyond the reply. Failures come back as error values whose texts leave out the
 * credentials.
 */
#include "proxy/socks5.hpp"

#include "platform/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace strovik {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodUserPass = 0x02;
constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;
constexpr std::uint8_t kAtypIPv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIPv6 = 0x04;
// Names and credentials are sent behind a one-byte length, which can hold no more than this.
constexpr std::size_t kMaxFieldLen = 255;

// High byte first, as the protocol wants: port 1080 goes out as 04 38.
void appendPort(Bytes& out, std::uint16_t port) {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

// The address bytes in the form the proxy expects: IPv4-mapped addresses go as IPv4.
void appendAddress(Bytes& out, const asio::ip::address& address) {
    const asio::ip::address a = unmapV4(address);
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        out.push_back(kAtypIPv4);
        out.insert(out.end(), b.begin(), b.end());
    } else {
        auto b = a.to_v6().to_bytes();
        out.push_back(kAtypIPv6);
        out.insert(out.end(), b.begin(), b.end());
    }
}

// The same port conversion as the rest of the system: a sign and digits.
Result<std::int64_t> convertPort(std::string_view text) {
    // Range is not checked here; the caller does that and puts the number into its own error.
    auto v = parseInt64(text);
    if (!v) return Error(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", text));
    return *v;
}

// Mirrors a field read from the stream: nothing left is "EOF", a part is "unexpected EOF".
struct Cursor {
    std::span<const std::uint8_t> buf;
    std::size_t pos = 0;

    Result<std::span<const std::uint8_t>> take(std::size_t n) {
        // Cannot wrap, because pos moves only after a check and so never passes the end of buf.
        std::size_t left = buf.size() - pos;
        // A request for zero bytes succeeds even at the end and gives an empty span.
        if (n > 0 && left == 0) return Error("EOF");
        if (left < n) return Error("unexpected EOF");
        auto s = buf.subspan(pos, n);
        pos += n;
        return s;
    }
};

// The reverse of appendPort: 04 38 gives 1080. The caller must pass at least two bytes.
std::uint16_t portFrom(std::span<const std::uint8_t> b) {
    return static_cast<std::uint16_t>((unsigned(b[0]) << 8) | b[1]);
}

// The length alone selects the family. Anything but 4 bytes is copied into a 16-byte array, so
// callers must pass exactly 4 or 16.
asio::ip::address addressFrom(std::span<const std::uint8_t> b) {
    if (b.size() == 4) {
        asio::ip::address_v4::bytes_type a{};
        std::copy(b.begin(), b.end(), a.begin());
        return asio::ip::address_v4(a);
    }
    asio::ip::address_v6::bytes_type a{};
    std::copy(b.begin(), b.end(), a.begin());
    return asio::ip::address_v6(a);
}

// Completes once all bytes are written or an error occurs, so a short write needs no handling by
// callers. The data is not copied and must stay alive until then.
asio::awaitable<Result<void>> writeAll(tcp::socket& conn, std::span<const std::uint8_t> data) {
    auto [ec, n] = co_await asio::async_write(conn, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Error(netErrorText("write tcp", ec));
    co_return Result<void>();
}

}  // namespace

std::string netErrorText(std::string_view op, const boost::system::error_code& ec) {
    // A cancelled operation ends with operation_aborted, so cancellation and a real timeout read
    // the same to the caller.
    if (ec == asio::error::operation_aborted || ec == asio::error::timed_out) return fmt::format("{}: i/o timeout", op);
    return fmt::format("{}: {}", op, socketErrorText(ec));
}

// ---- Encoders and decoders --------------------------------------------------

Bytes buildSocks5Greeting(const ProxyEntry& p) {
    // With no user name, "no authentication" is the only method offered. Otherwise both are, and
    // the proxy may still choose to go without credentials.
    if (p.username.empty()) return {kVersion, 0x01, kMethodNone};
    return {kVersion, 0x02, kMethodNone, kMethodUserPass};
}

// User "ab" with password "c" becomes 01 02 61 62 01 63: a version, then each text behind its
// length.
Result<Bytes> buildSocks5UserPassRequest(std::string_view user, std::string_view pass) {
    // The texts themselves never go into an error: they are secrets.
    if (user.size() > kMaxFieldLen) return Error("socks5 user name is longer than 255 bytes");
    if (pass.size() > kMaxFieldLen) return Error("socks5 password is longer than 255 bytes");
    Bytes out;
    out.reserve(3 + user.size() + pass.size());
    // The version of the user/password exchange, which is numbered separately from SOCKS itself
    // and is not kVersion.
    out.push_back(0x01);
    out.push_back(static_cast<std::uint8_t>(user.size()));
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<std::uint8_t>(pass.size()));
    out.insert(out.end(), pass.begin(), pass.end());
    return out;
}

// An IP literal is sent as address bytes, and anything else as a name that the proxy resolves, so
// no local lookup takes place. "example.com:443" gives 05 01 00 03 0B, the eleven letters, then 01
// BB.
Result<Bytes> buildSocks5ConnectRequest(std::string_view destAddr) {
    auto hp = splitHostPortStrict(destAddr);
    if (!hp) return hp.error();
    auto port = convertPort(hp->port);
    if (!port) return port.error();
    // Checked while the value is still 64 bits wide; the cast to 16 bits below would turn 65536
    // into 0.
    if (*port < 0 || *port > 65535) return Error(fmt::format("socks5 destination port out of range: {}", *port));
    Bytes out{kVersion, 0x01, 0x00};
    if (auto ip = parseIp(hp->host)) {
        appendAddress(out, *ip);
    } else {
        if (hp->host.size() > kMaxFieldLen) return Error("socks5 destination host name is longer than 255 bytes");
        out.push_back(kAtypDomain);
        out.push_back(static_cast<std::uint8_t>(hp->host.size()));
        out.insert(out.end(), hp->host.begin(), hp->host.end());
    }
    appendPort(out, static_cast<std::uint16_t>(*port));
    return out;
}

// True means the user/password exchange must come next; false means the connection is ready for a
// command.
Result<bool> parseSocks5MethodReply(std::uint8_t ver, std::uint8_t method, const ProxyEntry& p) {
    if (ver != kVersion) return Error(fmt::format("invalid socks version: {}", ver));
    if (method == kMethodNoneAcceptable) return Error("no acceptable auth methods");
    if (method == kMethodUserPass) {
        // The greeting did not offer this method without a user name, but a proxy can answer with
        // it all the same.
        if (p.username.empty()) return Error("proxy requires auth but no credentials given");
        return true;
    }
    // Any other choice, offered or not, is taken as "no authentication".
    return false;
}

// Only the status counts; the version byte is accepted whatever it is.
Result<void> parseSocks5UserPassReply(std::uint8_t, std::uint8_t status) {
    if (status != 0x00) return Error("socks5 user/pass auth failed");
    return {};
}

// Checks version, result and address type in that order, so the error names the first thing wrong.
// The command changes only the wording, and the reserved third byte is not looked at.
Result<std::uint8_t> parseSocks5ReplyHead(std::span<const std::uint8_t, 4> head, Socks5Command cmd) {
    const bool connect = cmd == Socks5Command::connect;
    std::uint8_t ver = head[0], rep = head[1], atyp = head[3];
    if (ver != kVersion) {
        if (connect) return Error(fmt::format("invalid socks version in connect reply: {}", ver));
        return Error(fmt::format("invalid socks version in udp associate: {}", ver));
    }
    if (rep != 0x00) {
        if (connect) return Error(fmt::format("socks connect failed, REP={}", rep));
        return Error(fmt::format("udp associate failed, REP={}", rep));
    }
    if (atyp != kAtypIPv4 && atyp != kAtypDomain && atyp != kAtypIPv6) {
        if (connect) return Error(fmt::format("unknown ATYP in connect reply: {}", atyp));
        return Error(fmt::format("unknown ATYP in udp associate reply: {}", atyp));
    }
    return atyp;
}

// Tells how many bytes to read next, given those already held; 0 means the reply is complete. An
// IPv4 reply takes reads of 4 and 6 for CONNECT, but 4, 4 and 2 for UDP ASSOCIATE. With a
// three-letter name CONNECT takes 4, 1 and 5.
Result<std::size_t> socks5ReplyNextRead(std::span<const std::uint8_t> got, Socks5Command cmd) {
    constexpr std::size_t kHead = 4, kPort = 2;
    if (got.size() < kHead) return kHead - got.size();
    // The head is decoded anew on each call, so a refusal is reported as soon as four bytes are
    // there and no address is awaited after it.
    auto atyp = parseSocks5ReplyHead(got.first<kHead>(), cmd);
    if (!atyp) return atyp.error();
    // For a name the 16 is only a placeholder, replaced below once the length byte has been read.
    std::size_t addressEnd = kHead + (*atyp == kAtypIPv4 ? 4 : 16);
    if (*atyp == kAtypDomain) {
        if (got.size() < kHead + 1) return kHead + 1 - got.size();
        addressEnd = kHead + 1 + got[kHead];
    }
    // Only UDP ASSOCIATE reads the address on its own (a name of length 0
    // takes no read); CONNECT takes address and port together.
    if (cmd == Socks5Command::udpAssociate && got.size() < addressEnd) return addressEnd - got.size();
    const std::size_t end = addressEnd + kPort;
    return got.size() < end ? end - got.size() : 0;
}

// Replays over a buffer the reads a socket would see, so a buffer cut short fails with the same
// "EOF" or "unexpected EOF" text. Bytes after the reply are left alone, and size tells where they
// start.
Result<Socks5Reply> parseSocks5Reply(std::span<const std::uint8_t> buf, Socks5Command cmd) {
    Cursor c{buf};
    for (;;) {
        auto next = socks5ReplyNextRead(buf.first(c.pos), cmd);
        if (!next) return next.error();
        if (*next == 0) break;
        if (auto field = c.take(*next); !field) return field.error();
    }
    const auto reply = buf.first(c.pos);
    Socks5Reply r;
    r.atyp = reply[3];
    // A name has its length byte in front, so its text starts one byte later than an address.
    const std::size_t addressStart = r.atyp == kAtypDomain ? 5 : 4;
    // The 2 is the port at the end: a 10-byte IPv4 reply leaves 10 - 2 - 4 = 4 address bytes.
    const auto address = reply.subspan(addressStart, reply.size() - 2 - addressStart);
    if (r.atyp == kAtypDomain) r.host.assign(address.begin(), address.end());
    else r.ip = addressFrom(address);
    r.port = portFrom(reply.last(2));
    r.size = reply.size();
    return r;
}

Result<Bytes> buildSocks5UdpDatagram(std::span<const std::uint8_t> ip, std::int64_t port,
                                     std::span<const std::uint8_t> payload) {
    // addressFrom relies on this check, as it copies into arrays of fixed size.
    if (ip.size() != 4 && ip.size() != 16) return Error("invalid IP for socks5 udp");
    if (port < 0 || port > 65535) return Error(fmt::format("invalid port for socks5 udp: {}", port));
    Bytes out;
    // Room for the largest header, 3 + 1 + 16 + 2 bytes for IPv6; IPv4 needs only 10.
    out.reserve(22 + payload.size());
    // Two reserved bytes and fragment number 0, which marks a datagram that is not split.
    out.insert(out.end(), {0x00, 0x00, 0x00});
    appendAddress(out, addressFrom(ip));
    appendPort(out, static_cast<std::uint16_t>(port));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Result<Bytes> buildSocks5UdpDatagram(const asio::ip::address& ip, std::int64_t port,
                                     std::span<const std::uint8_t> payload) {
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        return buildSocks5UdpDatagram(std::span<const std::uint8_t>(b), port, payload);
    }
    auto b = ip.to_v6().to_bytes();
    // The span refers to a local array, which is fine because the datagram is copied into a buffer
    // of its own before this returns.
    return buildSocks5UdpDatagram(std::span<const std::uint8_t>(b), port, payload);
}

// Returns the payload as a view into buf, so it is valid only as long as that buffer is. The
// address in the header is used for its length alone and not handed back.
Result<std::span<const std::uint8_t>> parseSocks5UdpDatagram(std::span<const std::uint8_t> buf) {
    // Besides being the length of an IPv4 header, this makes the reads of bytes 3 and 4 below
    // valid.
    if (buf.size() < 10) return Error("short udp datagram");
    std::size_t headerLen = 0;
    switch (buf[3]) {
        case kAtypIPv4: headerLen = 10; break;
        // The 7 covers three leading bytes, the type, the name's length byte and the port; a name
        // of 11 bytes gives a header of 18.
        case kAtypDomain: headerLen = 7 + std::size_t(buf[4]); break;
        case kAtypIPv6: headerLen = 22; break;
        default: return Error(fmt::format("unknown atyp {}", buf[3]));
    }
    // A datagram that ends exactly with its header passes and yields an empty payload.
    if (buf.size() < headerLen) return Error("short buffer");
    return buf.subspan(headerLen);
}

// ---- Exchanges --------------------------------------------------------------

asio::awaitable<Result<std::size_t>> readExactly(tcp::socket& conn, std::span<std::uint8_t> buf) {
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await asio::async_read(conn, asio::buffer(buf.data(), buf.size()),
                                             asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return n;
    // Same wording as Cursor: "EOF" when the peer closed before the first byte, "unexpected EOF"
    // when it closed partway.
    if (ec == asio::error::eof) co_return Error(n == 0 ? "EOF" : "unexpected EOF");
    co_return Error(netErrorText("read tcp", ec));
}

namespace {

// Reads one CONNECT or UDP ASSOCIATE reply in the reads its decoder asks for
// and decodes it. `got` keeps the fields read whole, so a caller can still
// look at the head of a refused reply.
asio::awaitable<Result<Socks5Reply>> readSocks5Reply(tcp::socket& conn, Socks5Command cmd, Bytes& got) {
    for (;;) {
        auto next = socks5ReplyNextRead(got, cmd);
        if (!next) co_return next.error();
        if (*next == 0) break;
        const std::size_t at = got.size();
        got.resize(at + *next);
        if (auto r = co_await readExactly(conn, std::span(got).subspan(at)); !r) {
            // Drops the partly filled field, zero bytes included, so that four bytes in `got`
            // always mean a head that really arrived.
            got.resize(at);
            co_return r.error();
        }
    }
    // The loop ended on 0, so the buffer holds exactly one whole reply and the decoder does not
    // run short.
    co_return parseSocks5Reply(got, cmd);
}

}  // namespace

// Sends the greeting, reads the chosen method and, if asked to, authenticates. On success the
// stream stands right after the last reply, ready for one command; after an error its position is
// undefined for further use.
asio::awaitable<Result<void>> socks5Handshake(tcp::socket& conn, const ProxyEntry& p) {
    // Checked before the greeting so that nothing goes out for an entry that
    // could never authenticate.
    if (!p.username.empty()) {
        auto req = buildSocks5UserPassRequest(p.username, p.password);
        if (!req) co_return req.error();
    }
    auto greeting = buildSocks5Greeting(p);
    if (auto w = co_await writeAll(conn, greeting); !w) co_return w.error();
    std::array<std::uint8_t, 2> reply{};
    if (auto r = co_await readExactly(conn, reply); !r) co_return r.error();
    auto needAuth = parseSocks5MethodReply(reply[0], reply[1], p);
    if (!needAuth) co_return needAuth.error();
    if (!*needAuth) co_return Result<void>();
    co_return co_await socks5UserPassAuth(conn, p.username, p.password);
}

// The second half of the handshake, valid only after the proxy has chosen this method. Both texts
// are read just while the request is built, before the first wait on the socket.
asio::awaitable<Result<void>> socks5UserPassAuth(tcp::socket& conn, std::string_view user, std::string_view pass) {
    auto req = buildSocks5UserPassRequest(user, pass);
    if (!req) co_return req.error();
    if (auto w = co_await writeAll(conn, *req); !w) co_return w.error();
    std::array<std::uint8_t, 2> reply{};
    if (auto r = co_await readExactly(conn, reply); !r) co_return r.error();
    co_return parseSocks5UserPassReply(reply[0], reply[1]);
}

asio::awaitable<Result<void>> socks5Connect(tcp::socket& conn, std::string_view destAddr, Socks5Blame* blame) {
    // Preset so that a failed write or a reply cut off within its head leaves the blame with the
    // proxy; only a refusal code read below can change it.
    if (blame) *blame = Socks5Blame::proxy;
    auto req = buildSocks5ConnectRequest(destAddr);
    if (!req) co_return req.error();
    if (auto w = co_await writeAll(conn, *req); !w) co_return w.error();
    // The bound address is of no use to us; it is read only to leave the
    // stream at the destination's first byte.
    Bytes got;
    auto reply = co_await readSocks5Reply(conn, Socks5Command::connect, got);
    if (!reply) {
        // Only a SOCKS5 head can relay the destination's refusal; a head that
        // passed has REP 0, which is the proxy's.
        if (blame && got.size() >= 4 && got[0] == kVersion) *blame = socks5BlameOfRep(got[1]);
        co_return reply.error();
    }
    co_return Result<void>();
}

// Asks for a relay and returns the endpoint to send datagrams to. The reply may give that relay as
// an address, as a name to look up here, or as an unspecified address.
asio::awaitable<Result<udp::endpoint>> socks5UdpAssociate(tcp::socket& conn) {
    if (auto w = co_await writeAll(conn, kSocks5UdpAssociateRequest); !w) co_return w.error();
    Bytes got;
    auto reply = co_await readSocks5Reply(conn, Socks5Command::udpAssociate, got);
    if (!reply) co_return reply.error();
    asio::ip::address relayIp;
    if (reply->ip) {
        relayIp = *reply->ip;
    } else {
        auto addrs = co_await lookupHostAddrs(reply->host);
        if (!addrs) co_return wrapError("failed to resolve udp relay domain", addrs.error());
        // There is a first element, because lookupHostAddrs reports an empty result as an error.
        relayIp = addrs->front();
    }
    // Datagrams sent to 0.0.0.0 would land on this host, not at the relay.
    if (relayIp.is_unspecified()) {
        boost::system::error_code ec;
        // The relay is then taken to be at the address this control connection leads to, with the
        // port from the reply kept.
        const auto peer = conn.remote_endpoint(ec);
        if (ec) co_return Error(netErrorText("udp associate: proxy address", ec));
        relayIp = unmapV4(peer.address());
    }
    co_return udp::endpoint(relayIp, reply->port);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> lookupHostAddrs(std::string host) {
    // Names are not echoed in the error: they may identify a proxy.
    if (host.empty() || host.find('\0') != std::string::npos) co_return Error("lookup: no such host");
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, tcp::resolver::results_type)>;
    // Asio's resolver runs getaddrinfo on a thread of its own and cannot be
    // interrupted; the state outlives this frame so an abandoned lookup can
    // still complete into it.
    struct State {
        tcp::resolver resolver;
        Channel done;
        // Room for one result lets the handler deliver without waiting, even when nobody is
        // receiving yet or any longer.
        explicit State(const asio::any_io_executor& ex) : resolver(ex), done(ex, 1) {}
    };
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<State>(ex);
    // The handler's copy of st keeps the resolver and channel alive until the lookup ends. The
    // service is empty because only the addresses are used.
    st->resolver.async_resolve(host, "", tcp::resolver::flags(),
                               [st](const boost::system::error_code& ec, tcp::resolver::results_type res) {
                                   st->done.try_send(ec, std::move(res));
                               });
    // Waiting on the channel instead of the resolver lets a cancelled caller leave at once while
    // the lookup finishes on its own.
    auto [ec, res] = co_await st->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(netErrorText("lookup", ec));
    std::vector<asio::ip::address> out;
    for (const auto& e : res) out.push_back(e.endpoint().address());
    if (out.empty()) co_return Error("lookup: no such host");
    co_return out;
}

}  // namespace strovik
