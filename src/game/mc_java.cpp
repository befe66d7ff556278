#include "game/mc_java.hpp"

#include "game/deadline_io.hpp"
#include "game/forge_data.hpp"
#include "game/java_packets.hpp"
#include "game/motd.hpp"
#include "game/status_document.hpp"
#include "platform/descriptors.hpp"
#include "platform/dial.hpp"
#include "platform/net.hpp"
#include "platform/reply_budget.hpp"
#include "proxy/proxied.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>

namespace strovik {

namespace asio = boost::asio;
using asio::ip::tcp;
using JavaConn = gameio::DeadlineSocket<tcp::socket>;

namespace {

constexpr auto kJavaIoDeadline = std::chrono::seconds(1);
// The first read takes up to this much; the buffer then grows as bytes
// arrive, so an announced length costs memory only once the peer has really
// sent that much, and a silent peer costs none.
constexpr std::size_t kFirstRead = 2 * 1024;

// One write at a time, so that the deadline is checked between them.
asio::awaitable<std::optional<Error>> writeAll(JavaConn& c, std::string_view data) {
    while (!data.empty()) {
        auto r = co_await c.race(
            c.socket().async_write_some(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable)));
        if (!r) co_return c.timeoutError("write");
        if (auto ec = std::get<0>(*r)) co_return c.syscallError("write", ec);
        data.remove_prefix(std::get<1>(*r));
    }
    co_return std::nullopt;
}

// The bytes of the response as they arrive, read only once the socket is
// readable. The end of the stream is "EOF". Every growth of the buffer is
// charged to the reply budget first, and given back when the reader goes.
class ResponseReader {
public:
    ResponseReader(JavaConn& c, ReplyBudget* budget) : c_(c), buf_(budget) {}

    // Reads at least one more byte, growing the buffer up to `want` bytes
    // in all (at least one more than held). A growth past the budget fails
    // at once, before anything more is read.
    asio::awaitable<std::optional<Error>> readMore(std::size_t want) {
        const std::size_t have = buf_.size();
        if (buf_.capacity() == have) {
            if (auto err = buf_.grow(std::max(have + 1, std::min(want, std::max(have * 2, kFirstRead)))))
                co_return *err;
        }
        while (true) {
            auto ready = co_await c_.waitReadable();
            if (!ready) co_return c_.timeoutError("read");
            if (*ready) co_return c_.syscallError("read", *ready);
            boost::system::error_code ec;
            auto space = buf_.space();
            const std::size_t n = c_.receiveNow(space.data(), space.size(), ec);
            if (n > 0) {
                buf_.commit(n);
                co_return std::nullopt;
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
                continue;
            if (!ec || ec == asio::error::eof) co_return Error(ErrorCode::endOfStream, "EOF");
            co_return c_.syscallError("read", ec);
        }
    }

    std::span<const std::uint8_t> held() const noexcept { return buf_.filled(); }

private:
    JavaConn& c_;
    BudgetedBuffer buf_;
};

asio::awaitable<Result<JavaStatusResponse>> readJavaStatusResponse(JavaConn& c, ReplyBudget* budget) {
    ResponseReader in(c, budget);

    // The length prefix, from whatever the first reads bring.
    JavaPacketFrame frame;
    for (;;) {
        auto f = decodeJavaPacketFrame(in.held());
        if (!f) co_return f.error();
        if (f->prefixSize != 0) {
            frame = *f;
            break;
        }
        if (auto err = co_await in.readMore(kFirstRead)) co_return *err;
    }

    // Exactly `length` bytes: "EOF" when none came, "unexpected EOF" when
    // the stream ended part-way.
    const std::size_t end = frame.prefixSize + frame.length;
    while (in.held().size() < end) {
        if (auto err = co_await in.readMore(end)) {
            if (in.held().size() > frame.prefixSize && err->code() == ErrorCode::endOfStream)
                co_return Error("unexpected EOF");
            co_return *err;
        }
    }
    co_return decodeJavaStatusPacket(in.held().subspan(frame.prefixSize, frame.length));
}

// A plain TCP connection, bounded only by the request context.
asio::awaitable<Result<tcp::socket>> dialDirect(const Context& ctx, const asio::ip::address& ip, std::int64_t port,
                                                const std::string& dialAddr) {
    if (port < 0 || port > 65535) co_return gameio::invalidPortError("tcp", port);
    tcp::endpoint ep(unmapV4(ip), static_cast<unsigned short>(port));
    tcp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) {
        Error err = dialStepError("tcp", dialAddr, "socket", ec);
        if (isOutOfDescriptors(ec)) co_return outOfDescriptorsError(std::move(err));
        co_return err;
    }
    auto r = co_await boundedOn(ctx, sock, sock.async_connect(ep, asio::as_tuple(asio::use_awaitable)));
    if (!r) {
        co_return dialBoundError("tcp", dialAddr, ctx);
    }
    if (auto cec = std::get<0>(*r)) co_return dialStepError("tcp", dialAddr, "connect", cec);
    co_return std::move(sock);
}

void fail(QueryOutcome& o, Error err) {
    o.result.success = false;
    o.result.online = false;
    o.err = std::move(err);
}

}  // namespace

asio::awaitable<void> queryJavaStatusInto(QueryOutcome& o, const Context& ctx, const QuerySettings& settings,
                                          ProxyPool* proxies, std::string_view host,
                                          std::optional<asio::ip::address> ip, std::int64_t port) {
    QueryResult& r = o.result;
    r.type = "java";
    r.host = std::string(host);
    r.ip = ip ? ipText(*ip) : std::string();
    r.port = port;

    try {
        if (!ip) {
            fail(o, Error("invalid IP"));
            co_return;
        }
        // Checked before any proxy is picked, so a refused target costs nothing.
        if (settings.targetDeny.contains(*ip)) {
            fail(o, Error(ErrorCode::targetNotAllowed, std::string(kTargetNotAllowed)));
            co_return;
        }
        const std::string dialAddr = joinHostPort(r.ip, port);
        const auto start = Clock::now();

        std::optional<tcp::socket> sock;
        std::optional<tcp::endpoint> peer;  // known when dialed directly
        if (settings.useProxy) {
            if (proxies == nullptr) {
                fail(o, Error("no proxies configured"));
                co_return;
            }
            auto pc = co_await dialViaProxy(ctx, settings.proxy, *proxies, dialAddr);
            if (!pc) {
                fail(o, pc.error());
                co_return;
            }
            r.proxyUsed = pc->label;
            sock.emplace(std::move(pc->conn));
        } else {
            auto conn = co_await dialDirect(ctx, *ip, port, dialAddr);
            if (!conn) {
                fail(o, conn.error());
                co_return;
            }
            sock.emplace(std::move(*conn));
            peer.emplace(unmapV4(*ip), static_cast<unsigned short>(port));
        }

        // From here on the connection's own deadline bounds the exchange, cut
        // short by the run's deadline or cancellation.
        JavaConn conn(*sock, "tcp", Clock::now() + kJavaIoDeadline, ctx, peer);
        // Handshake and status request leave in one segment.
        std::string hello = buildJavaHandshake(host, port);
        hello.append(kJavaStatusRequest);
        if (auto err = co_await writeAll(conn, hello)) {
            fail(o, *err);
            co_return;
        }
        auto resp = co_await readJavaStatusResponse(conn, ctx.replyBudget);
        if (!resp) {
            fail(o, resp.error());
            co_return;
        }
        r.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        boost::system::error_code ignored;
        sock->close(ignored);  // the exchange is over; the run stores the icon afterwards
        JavaStatusResponse& status = *resp;

        MotdTexts motd = parseMotd(status.description);
        r.success = true;
        r.online = true;
        r.playersOnline = status.players.online;
        r.playersMax = status.players.max;
        r.playersSample = collectPlayerSample(status.players.sample);
        r.motdHtml = motdToHtml(motd.legacy);
        r.motdPlain = std::move(motd.plain);
        r.motdLegacy = std::move(motd.legacy);
        r.versionName = status.version.name;
        r.protocol = status.version.protocol;
        r.software = status.software;
        r.mods = collectMods(status.modInfo);
        if (r.mods.empty()) {
            ForgeMods forge = collectForgeMods(status.forgeData);
            r.mods = std::move(forge.mods);
            r.modsTruncated = forge.truncated;
        }
        r.enforcesSecureChat = status.enforcesSecureChat;
        r.preventsChatReports = status.preventsChatReports;
        r.plugins = collectPlugins(status.plugins);
        o.favicon = std::move(status.favicon);
    } catch (const std::exception& e) {
        fail(o, Error(e.what()));
    }
}

asio::awaitable<QueryOutcome> queryJavaStatus(const Context& ctx, const QuerySettings& settings, ProxyPool* proxies,
                                              std::string_view host, std::optional<asio::ip::address> ip,
                                              std::int64_t port) {
    QueryOutcome o;
    co_await queryJavaStatusInto(o, ctx, settings, proxies, host, ip, port);
    co_return o;
}

}  // namespace strovik
