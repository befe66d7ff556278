#include "game/mc_java.hpp"

#include "game/deadline_io.hpp"
#include "game/forge_data.hpp"
#include "game/java_packets.hpp"
#include "game/legacy_ping.hpp"
#include "game/motd.hpp"
#include "game/status_document.hpp"
#include "platform/descriptors.hpp"
#include "platform/dial.hpp"
#include "platform/net.hpp"
#include "platform/reply_budget.hpp"
#include "platform/socket_setup.hpp"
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

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Sent without waiting while the socket takes the bytes; the deadline is
// checked before each try.
asio::awaitable<std::optional<Error>> writeAll(JavaConn& c, std::string_view data) {
    while (!data.empty()) {
        if (auto err = c.cannotStart("write")) co_return err;
        boost::system::error_code ec;
        data.remove_prefix(c.sendNow(data.data(), data.size(), ec));
        if (ec == asio::error::interrupted) continue;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wec] = co_await c.socket().async_wait(tcp::socket::wait_write, kAwait);
            if (auto err = c.waitFailed("write", wec)) co_return err;
            continue;
        }
        if (ec) co_return c.syscallError("write", ec);
    }
    co_return std::nullopt;
}

// The bytes of a response as they arrive. Every growth of the buffer is
// charged to the reply budget first, and given back when it goes.
struct ReplyBytes {
    explicit ReplyBytes(ReplyBudget* budget) noexcept : buf(budget) {}
    BudgetedBuffer buf;
    // The peer ended the stream, with a close or a reset.
    bool peerClosed = false;
};

// Where a packet ends, as far as the bytes held tell: header stays 0 until
// they tell; then total is the whole packet's size, header included.
struct PacketExtent {
    std::size_t header = 0;
    std::size_t total = 0;
};

// The same failure, known to be the peer's breach of the protocol (the
// text, which the answer shows, stays as it is).
Error malformed(const Error& e) { return Error(ErrorCode::malformedReply, e.text()); }

Error readFailed(JavaConn& c, ReplyBytes& in, const boost::system::error_code& ec) {
    if (ec == asio::error::connection_reset) in.peerClosed = true;
    return c.syscallError("read", ec);
}

// Reads until `extentOf` (Result<PacketExtent>(span of the bytes held)) knows
// the packet's size and all of it is held. The stream's end is "EOF" while
// no more than the header came, "unexpected EOF" once the packet had begun.
// Bytes are read only once the socket is readable, and the buffer grows
// only then (doubling from 2 KiB, never past what the packet needs), so a
// silent peer costs no buffer and an announced length costs memory only
// once the peer has really sent that much. A growth past the budget fails
// at once, before anything more is waited for or read. One coroutine for
// the whole read: every query waiting on a silent server keeps its frame.
template <class ExtentOf>
asio::awaitable<Result<PacketExtent>> readPacket(JavaConn& c, ReplyBytes& in, ExtentOf extentOf) {
    PacketExtent extent;
    const auto ended = [&](Error err) {
        if (extent.header != 0 && in.buf.size() > extent.header && err.code() == ErrorCode::endOfStream)
            return Error(ErrorCode::malformedReply, "unexpected EOF");
        return err;
    };
    for (;;) {
        if (extent.header == 0) {
            auto e = extentOf(in.buf.filled());
            if (!e) co_return malformed(e.error());
            extent = *e;
        }
        if (extent.header != 0 && in.buf.size() >= extent.total) co_return extent;
        // Room for at least one more byte, up to what the packet needs.
        const std::size_t have = in.buf.size();
        const std::size_t want = extent.header != 0 ? extent.total : kFirstRead;
        const std::size_t room = in.buf.capacity() > have
                                     ? in.buf.capacity()
                                     : std::max(have + 1, std::min(want, std::max(have * 2, kFirstRead)));
        if (auto err = in.buf.checkGrow(room)) co_return *err;
        if (auto err = c.cannotStart("read")) co_return ended(std::move(*err));
        auto [wec] = co_await c.socket().async_wait(tcp::socket::wait_read, kAwait);
        if (c.gaveUp()) co_return ended(c.timeoutError("read"));
        if (wec) co_return ended(readFailed(c, in, wec));
        if (auto err = in.buf.grow(room)) co_return *err;
        boost::system::error_code ec;
        auto space = in.buf.space();
        const std::size_t n = c.receiveNow(space.data(), space.size(), ec);
        if (n > 0) {
            in.buf.commit(n);
            continue;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) continue;
        if (!ec || ec == asio::error::eof) {
            in.peerClosed = true;
            co_return ended(Error(ErrorCode::endOfStream, "EOF"));
        }
        co_return ended(readFailed(c, in, ec));
    }
}

Result<PacketExtent> javaPacketExtent(std::span<const std::uint8_t> held) {
    auto f = decodeJavaPacketFrame(held);
    if (!f) return f.error();
    return PacketExtent{f->prefixSize, f->prefixSize + f->length};
}

Result<PacketExtent> legacyPacketExtent(std::span<const std::uint8_t> held) {
    auto size = legacyReplySize(held);
    if (!size) return size.error();
    if (*size == 0) return PacketExtent{};
    return PacketExtent{kLegacyReplyHeader, *size};
}

asio::awaitable<Result<LegacyPingReply>> readLegacyPingReply(JavaConn& c, ReplyBudget* budget) {
    ReplyBytes in(budget);
    auto extent = co_await readPacket(c, in, legacyPacketExtent);
    if (!extent) co_return extent.error();
    auto reply = parseLegacyPingReply(in.buf.filled().first(extent->total));
    if (!reply) co_return malformed(reply.error());
    co_return reply;
}

// A plain TCP connection, bounded only by the request context.
asio::awaitable<Result<tcp::socket>> dialDirect(const Context& ctx, const asio::ip::address& ip, std::int64_t port,
                                                const std::string& dialAddr) {
    if (port < 0 || port > 65535) co_return gameio::invalidPortError("tcp", port);
    tcp::endpoint ep(unmapV4(ip), static_cast<unsigned short>(port));
    tcp::socket sock(co_await asio::this_coro::executor);
    if (auto ec = openNonBlocking(sock, ep.protocol())) {
        Error err = dialStepError("tcp", dialAddr, "socket", ec);
        if (isOutOfDescriptors(ec)) co_return outOfDescriptorsError(std::move(err));
        co_return err;
    }
    auto r = co_await connectWithin(ctx, sock, ep);
    if (!r) {
        co_return dialBoundError("tcp", dialAddr, ctx);
    }
    if (auto cec = *r) co_return dialStepError("tcp", dialAddr, "connect", cec);
    co_return std::move(sock);
}

// A connection to the target along the path the settings choose: straight
// to it, or through a proxy of the pool.
struct Dialed {
    tcp::socket sock;
    std::optional<tcp::endpoint> peer;  // known when dialed directly
    std::string proxyLabel;             // the proxy's, when one carried it
};

asio::awaitable<Result<Dialed>> dialTarget(const Context& ctx, const QuerySettings& settings, ProxyPool* proxies,
                                           const asio::ip::address& ip, std::int64_t port,
                                           const std::string& dialAddr) {
    if (settings.useProxy) {
        if (proxies == nullptr) co_return Error("no proxies configured");
        auto pc = co_await dialViaProxy(ctx, settings.proxy, *proxies, dialAddr);
        if (!pc) co_return pc.error();
        co_return Dialed{std::move(pc->conn), std::nullopt, std::move(pc->label)};
    }
    auto conn = co_await dialDirect(ctx, ip, port, dialAddr);
    if (!conn) co_return conn.error();
    co_return Dialed{std::move(*conn), tcp::endpoint(unmapV4(ip), static_cast<unsigned short>(port)), {}};
}

// Sends the handshake and the status request and reads the reply's packet
// into `in`; the caller decodes it.
asio::awaitable<Result<PacketExtent>> modernExchange(Dialed& d, std::string_view host, std::int64_t port,
                                                     Clock::time_point deadline, const Context& ctx, ReplyBytes& in) {
    // Cut short by the run's deadline or cancellation.
    JavaConn conn(d.sock, "tcp", deadline, ctx, d.peer);
    {
        // Handshake and status request leave in one segment; freed before
        // the wait for the reply.
        std::string hello = buildJavaHandshake(host, port);
        hello.append(kJavaStatusRequest);
        if (auto err = co_await writeAll(conn, hello)) co_return *err;
    }
    co_return co_await readPacket(conn, in, javaPacketExtent);
}

// The ping of servers older than 1.7, on a connection of its own along the
// same path as the first attempt. Dial and exchange both end at `deadline`,
// what is left of the query's bound.
asio::awaitable<Result<LegacyPingReply>> legacyExchange(const Context& ctx, const QuerySettings& settings,
                                                        ProxyPool* proxies, const asio::ip::address& ip,
                                                        std::int64_t port, const std::string& dialAddr,
                                                        std::string_view host, Clock::time_point deadline,
                                                        std::string& proxyLabel) {
    const Context bounded{std::min(ctx.deadline, deadline), ctx.cancel, ctx.replyBudget};
    auto dialed = co_await dialTarget(bounded, settings, proxies, ip, port, dialAddr);
    if (!dialed) co_return dialed.error();
    proxyLabel = dialed->proxyLabel;
    JavaConn conn(dialed->sock, "tcp", deadline, ctx, dialed->peer);
    const std::string ping = buildLegacyPing(host, port);
    if (auto err = co_await writeAll(conn, ping)) co_return *err;
    co_return co_await readLegacyPingReply(conn, ctx.replyBudget);
}

void fillFromLegacyPing(QueryResult& r, const LegacyPingReply& reply) {
    r.success = true;
    r.online = true;
    r.legacyPing = true;
    r.playersOnline = reply.playersOnline;
    r.playersMax = reply.playersMax;
    r.motdLegacy = reply.motd;
    r.motdPlain = stripLegacyCodes(reply.motd);
    r.motdHtml = motdToHtml(reply.motd);
    if (reply.hasVersion) {
        r.versionName = reply.versionName;
        r.protocol = reply.protocol;
    }
}

// A plain function: what it holds while it works is on the stack, not in
// the query's coroutine frame, which every query in flight keeps.
void fillFromStatus(QueryOutcome& o, JavaStatusResponse& status) {
    QueryResult& r = o.result;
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
}

// What the record will say of the target. The record itself is made when
// the query ends, so that a query waiting on a silent server holds none.
struct Record {
    std::unique_ptr<QueryOutcome>& out;
    std::string_view host;
    const std::optional<asio::ip::address>& ip;
    std::int64_t port;
    std::string proxyUsed;  // the proxy's label, once one carried the connection

    QueryResult& make() {
        out = std::make_unique<QueryOutcome>();
        QueryResult& r = out->result;
        r.type = "java";
        r.host = std::string(host);
        r.ip = ip ? ipText(*ip) : std::string();
        r.port = port;
        r.proxyUsed = proxyUsed;
        return r;
    }
    void fail(Error err) {
        QueryResult& r = make();
        r.success = false;
        r.online = false;
        out->err = std::move(err);
    }
};

// Decodes the status packet into the record, or says why it could not. A
// plain function: the decoded document lives on the stack, never in the
// frame of a query that waits.
std::optional<Error> takeStatus(Record& rec, std::span<const std::uint8_t> packet, Clock::duration elapsed) {
    auto decoded = decodeJavaStatusPacket(packet);
    if (!decoded) return malformed(decoded.error());
    rec.make().latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    fillFromStatus(*rec.out, *decoded);
    return std::nullopt;
}

// The pre-1.7 ping after a modern attempt that such a server would have
// failed; true when it answered (the record is then made). A frame of its
// own, so that what it holds takes no room in every query's.
asio::awaitable<bool> legacyFallback(Record& rec, const Context& ctx, const QuerySettings& settings,
                                     ProxyPool* proxies, const asio::ip::address& ip, std::int64_t port,
                                     const std::string& dialAddr, std::string_view host, Clock::time_point deadline) {
    // Timed from this attempt's own dial: the modern attempt's round trip
    // says nothing about the server's answer time.
    const auto start = Clock::now();
    std::string proxy;
    auto legacy = co_await legacyExchange(ctx, settings, proxies, ip, port, dialAddr, host, deadline, proxy);
    if (!legacy) co_return false;
    rec.proxyUsed = std::move(proxy);
    QueryResult& r = rec.make();
    r.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    fillFromLegacyPing(r, *legacy);
    co_return true;
}

}  // namespace

asio::awaitable<void> queryJavaStatusInto(std::unique_ptr<QueryOutcome>& out, const Context& ctx,
                                          const QuerySettings& settings, ProxyPool* proxies, std::string_view host,
                                          std::optional<asio::ip::address> ip, std::int64_t port) {
    Record rec{out, host, ip, port, {}};
    try {
        if (!ip) {
            rec.fail(Error("invalid IP"));
            co_return;
        }
        // Checked before any proxy is picked, so a refused target costs nothing.
        if (settings.targetDeny.contains(*ip)) {
            rec.fail(Error(ErrorCode::targetNotAllowed, std::string(kTargetNotAllowed)));
            co_return;
        }
        const std::string dialAddr = joinHostPort(ipText(*ip), port);
        const auto start = Clock::now();

        auto dialed = co_await dialTarget(ctx, settings, proxies, *ip, port, dialAddr);
        if (!dialed) {
            rec.fail(dialed.error());
            co_return;
        }
        rec.proxyUsed = dialed->proxyLabel;

        // From here on one bound holds for the whole exchange, the legacy
        // ping's second connection included: a server cannot buy more time
        // by failing the first.
        const auto ioDeadline = Clock::now() + kJavaIoDeadline;
        std::optional<Error> failure;
        bool legacyMayAnswer = false;
        {
            ReplyBytes in(ctx.replyBudget);
            auto extent = co_await modernExchange(*dialed, host, port, ioDeadline, ctx, in);
            boost::system::error_code ignored;
            dialed->sock.close(ignored);  // the exchange is over; the run stores the icon afterwards
            const auto elapsed = Clock::now() - start;
            failure = extent ? takeStatus(rec, in.buf.filled().subspan(extent->header, extent->total - extent->header),
                                          elapsed)
                             : std::optional<Error>(extent.error());
            if (failure) {
                // A server older than 1.7 closes or resets the connection
                // before a single byte, or opens its reply with the legacy
                // kick packet's id.
                const auto held = in.buf.filled();
                legacyMayAnswer = held.empty() ? in.peerClosed : held[0] == kLegacyKickId;
            }
        }
        if (!failure) co_return;
        if (legacyMayAnswer) {
            const bool answered =
                co_await legacyFallback(rec, ctx, settings, proxies, *ip, port, dialAddr, host, ioDeadline);
            if (answered) co_return;
        }
        // The modern attempt's error, which says more than the fallback's.
        rec.fail(std::move(*failure));
    } catch (const std::exception& e) {
        rec.fail(Error(e.what()));
    }
}

asio::awaitable<QueryOutcome> queryJavaStatus(const Context& ctx, const QuerySettings& settings, ProxyPool* proxies,
                                              std::string_view host, std::optional<asio::ip::address> ip,
                                              std::int64_t port) {
    std::unique_ptr<QueryOutcome> o;
    co_await queryJavaStatusInto(o, ctx, settings, proxies, host, ip, port);
    co_return std::move(*o);
}

}  // namespace strovik
