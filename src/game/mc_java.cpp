#include "game/mc_java.hpp"

#include "game/deadline_io.hpp"
#include "game/java_packets.hpp"
#include "game/motd.hpp"
#include "game/status_document.hpp"
#include "game/varint.hpp"
#include "icons/icon_cache.hpp"
#include "platform/net.hpp"
#include "proxy/proxied.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <exception>
#include <vector>

namespace strovik {

namespace asio = boost::asio;
using asio::ip::tcp;
using JavaConn = gameio::DeadlineSocket<tcp::socket>;

namespace {

constexpr auto kJavaIODeadline = std::chrono::seconds(1);
// Reads grow the packet buffer as bytes arrive, so an announced length
// costs memory only once the peer has really sent that much.
constexpr std::size_t kReadChunk = 16 * 1024;

asio::awaitable<std::optional<Error>> writeAll(JavaConn& c, std::string_view data) {
    auto r = co_await c.race(asio::async_write(c.socket(), asio::buffer(data.data(), data.size()),
                                               asio::as_tuple(asio::use_awaitable)));
    if (!r) co_return c.timeoutError("write");
    if (auto ec = std::get<0>(*r)) co_return c.syscallError("write", ec);
    co_return std::nullopt;
}

// One read of at most buf.size() bytes; the end of the stream is "EOF".
asio::awaitable<Result<std::size_t>> readSome(JavaConn& c, std::span<std::uint8_t> buf) {
    auto r = co_await c.race(
        c.socket().async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable)));
    if (!r) co_return c.timeoutError("read");
    auto [ec, n] = *r;
    if (n > 0) co_return n;
    if (!ec || ec == asio::error::eof) co_return Error("EOF");
    co_return c.syscallError("read", ec);
}

// Byte by byte, so nothing after the VarInt is taken from the connection.
asio::awaitable<Result<std::int64_t>> readVarInt(JavaConn& c) {
    VarIntReader reader;
    while (true) {
        std::uint8_t b = 0;
        auto n = co_await readSome(c, std::span<std::uint8_t>(&b, 1));
        if (!n) co_return n.error();
        switch (reader.feed(b)) {
            case VarIntReader::State::Done: co_return reader.value();
            case VarIntReader::State::TooBig: co_return Error("varint too big");
            case VarIntReader::State::More: break;
        }
    }
}

// Exactly `length` bytes: "EOF" when none came, "unexpected EOF" when the
// stream ended part-way.
asio::awaitable<Result<std::vector<std::uint8_t>>> readPacket(JavaConn& c, std::size_t length) {
    std::vector<std::uint8_t> buf;
    std::size_t got = 0;
    while (got < length) {
        if (buf.size() == got) buf.resize(std::min(length, std::max(got * 2, kReadChunk)));
        auto n = co_await readSome(c, std::span<std::uint8_t>(buf).subspan(got));
        if (!n) {
            if (got > 0 && n.error().text() == "EOF") co_return Error("unexpected EOF");
            co_return n.error();
        }
        got += *n;
    }
    co_return buf;
}

asio::awaitable<Result<javaStatusResponse>> readJavaStatusResponse(JavaConn& c) {
    auto length = co_await readVarInt(c);
    if (!length) co_return length.error();
    if (auto err = checkPacketLength(*length)) co_return *err;
    auto packet = co_await readPacket(c, static_cast<std::size_t>(*length));
    if (!packet) co_return packet.error();
    co_return decodeJavaStatusPacket(*packet);
}

asio::ip::address unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// A plain TCP connection, bounded only by the request context.
asio::awaitable<Result<tcp::socket>> dialDirect(const Context& ctx, const asio::ip::address& ip, std::int64_t port,
                                                const std::string& dialAddr) {
    if (port < 0 || port > 65535) co_return gameio::invalidPortError("tcp", port);
    tcp::endpoint ep(unmapped(ip), static_cast<unsigned short>(port));
    tcp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) co_return Error("dial tcp " + dialAddr + ": socket: " + gameio::errnoText(ec));
    auto r = co_await bounded(ctx, sock.async_connect(ep, asio::as_tuple(asio::use_awaitable)));
    if (!r) {
        co_return Error("dial tcp " + dialAddr + ": " + (ctx.canceled() ? "operation was canceled" : "i/o timeout"),
                        r.error());
    }
    if (auto cec = std::get<0>(*r)) co_return Error("dial tcp " + dialAddr + ": connect: " + gameio::errnoText(cec));
    co_return std::move(sock);
}

void fail(QueryOutcome& o, Error err) {
    o.result.Success = false;
    o.result.Online = false;
    o.result.Error = sanitizeErrorMessage(&err);
    o.err = std::move(err);
}

}  // namespace

asio::awaitable<QueryOutcome> queryJavaStatus(const Context& ctx, const Config& cfg, IconStore* icons,
                                              ProxyPool* proxies, std::string_view serverUUID, std::string_view host,
                                              std::optional<asio::ip::address> ip, std::int64_t port) {
    QueryOutcome o;
    QueryResult& r = o.result;
    r.Type = "java";
    r.Host = std::string(host);
    r.IP = ip ? ipText(*ip) : std::string();
    r.Port = port;

    std::optional<javaStatusResponse> status;
    try {
        if (!ip) {
            fail(o, Error("invalid IP"));
            co_return o;
        }
        const std::string dialAddr = joinHostPort(r.IP, port);
        const auto start = Clock::now();

        std::optional<tcp::socket> sock;
        if (cfg.UseProxy) {
            if (proxies == nullptr) {
                fail(o, Error("no proxies configured"));
                co_return o;
            }
            auto pc = co_await dialViaProxy(ctx, cfg, *proxies, "tcp", dialAddr);
            if (!pc) {
                fail(o, pc.error());
                co_return o;
            }
            r.ProxyUsed = pc->label;
            sock.emplace(std::move(pc->conn));
        } else {
            auto conn = co_await dialDirect(ctx, *ip, port, dialAddr);
            if (!conn) {
                fail(o, conn.error());
                co_return o;
            }
            sock.emplace(std::move(*conn));
        }

        // From here on only the connection's own deadline bounds the exchange.
        JavaConn conn(*sock, "tcp", Clock::now() + kJavaIODeadline);
        if (auto err = co_await writeAll(conn, buildJavaHandshake(host, port))) {
            fail(o, *err);
            co_return o;
        }
        if (auto err = co_await writeAll(conn, kJavaStatusRequest)) {
            fail(o, *err);
            co_return o;
        }
        auto resp = co_await readJavaStatusResponse(conn);
        if (!resp) {
            fail(o, resp.error());
            co_return o;
        }
        r.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        boost::system::error_code ignored;
        sock->close(ignored);  // the exchange is over; do not hold it during the icon work
        status.emplace(std::move(*resp));

        MotdTexts motd = parseMotd(status->Description);
        r.Success = true;
        r.Online = true;
        r.PlayersOnline = status->Players.Online;
        r.PlayersMax = status->Players.Max;
        r.MotdHTML = motdToHTML(motd.legacy);
        r.MotdPlain = std::move(motd.plain);
        r.MotdLegacy = std::move(motd.legacy);
        r.VersionName = status->Version.Name;
        r.Protocol = status->Version.Protocol;
        r.Software = status->Software;
        r.Mods = collectMods(status->ModInfo);
        r.Plugins = collectPlugins(status->Plugins);
    } catch (const std::exception& e) {
        fail(o, Error(e.what()));
        co_return o;
    }

    // The icon is an extra: whatever happens to it, the query stands.
    if (icons != nullptr) {
        try {
            auto link = co_await icons->saveIconFromDataURL(ctx, cfg, serverUUID, status->Favicon);
            if (link && !link->empty()) r.IconURL = std::move(*link);
        } catch (const std::exception&) {
        }
    }
    co_return o;
}

}  // namespace strovik
