/*
 * Queries a game server over UDP and merges the answer into its status record. queryGs4Into checks
 * the request and fixes one deadline, then takes the direct or the proxied path; both set up a
 * socket and meet in exchange, which differs between them only by the wrap and unwrap functions it
 * is handed. There roundTrip runs twice, in this order because the second request carries the
 * token from the first reply. Errors travel as values into the caller's Gs4Outcome, and
 * applyGs4Stat is a separate step for a stat that arrived.
 */
#include "game/mc_query.hpp"

#include "game/deadline_io.hpp"
#include "platform/descriptors.hpp"
#include "platform/net.hpp"
#include "platform/random.hpp"
#include "platform/reply_budget.hpp"
#include "proxy/proxied.hpp"
#include "proxy/socks5.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <sodium.h>

#include <exception>
#include <functional>
#include <span>
#include <vector>

namespace strovik {

namespace asio = boost::asio;
using asio::ip::udp;
using UdpConn = gameio::DeadlineSocket<udp::socket>;

namespace {

// Turns the bytes of a datagram into the reply the protocol carries: the
// datagram itself when direct, its payload when relayed.
using Unwrap = Result<std::span<const std::uint8_t>> (*)(std::span<const std::uint8_t>);

Result<std::span<const std::uint8_t>> direct(std::span<const std::uint8_t> d) { return d; }
Result<std::span<const std::uint8_t>> relayed(std::span<const std::uint8_t> d) { return parseSocks5UdpDatagram(d); }

// Reads the datagram waiting on the socket and parses it; nothing when it
// vanished before it was read (wait again). The buffer is taken from the
// reply budget only now that a datagram is there, and given back before the
// next wait.
template <class T, class Parse>
std::optional<Result<T>> takeReply(UdpConn& c, ReplyBudget* budget, Unwrap unwrap, const Parse& parse) {
    BudgetedBuffer buf(budget);
    if (auto err = buf.grow(kGs4ReadBuffer)) return Result<T>(std::move(*err));
    boost::system::error_code ec;
    const std::size_t n = c.receiveNow(buf.space().data(), buf.space().size(), ec);
    // Readiness does not promise a datagram, so these three codes mean nothing was taken; the
    // empty optional sends roundTrip back to waiting under the same deadline.
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
        return std::nullopt;
    if (ec) return Result<T>(c.syscallError("read", ec));
    // A read that fills the buffer cannot be told from one that was cut short, so a datagram of
    // exactly kGs4ReadBuffer bytes is refused too.
    if (n >= kGs4ReadBuffer) return Result<T>(Error("query reply too large"));
    // For a direct reply this span points into buf, so parse must return a value that holds no
    // view of it: buf is gone once this function returns.
    auto reply = unwrap(std::span<const std::uint8_t>(buf.space().data(), n));
    if (!reply) return Result<T>(reply.error());
    return Result<T>(parse(*reply));
}

// One request and its reply, both before the socket's deadline.
template <class T, class Parse>
asio::awaitable<Result<T>> roundTrip(UdpConn& c, ReplyBudget* budget, std::span<const std::uint8_t> request,
                                     Unwrap unwrap, Parse parse) {
    // The request bytes are not copied here; they stay valid because the caller's coroutine frame
    // holds the vector while this send is awaited.
    auto w = co_await c.race(
        c.socket().async_send(asio::buffer(request.data(), request.size()), asio::as_tuple(asio::use_awaitable)));
    if (!w) co_return c.timeoutError("write");
    if (auto ec = std::get<0>(*w)) co_return c.syscallError("write", ec);
    while (true) {
        auto ready = co_await c.waitReadable();
        if (!ready) co_return c.timeoutError("read");
        if (*ready) co_return c.syscallError("read", *ready);
        // Only an empty result loops. A datagram that fails to unwrap or parse comes back as an
        // error and ends the round trip.
        if (auto r = takeReply<T>(c, budget, unwrap, parse)) co_return std::move(*r);
    }
}

// Wraps a request for the relay when one is used.
using Wrap = std::function<Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

// The handshake, then the full stat with the token it gave.
asio::awaitable<void> exchange(Gs4Outcome& out, UdpConn& conn, ReplyBudget* budget, std::uint32_t sessionId,
                               const Wrap& wrap, Unwrap unwrap) {
    const auto hello = buildGs4Handshake(sessionId);
    auto helloOut = wrap(hello);
    if (!helloOut) {
        out.err = helloOut.error();
        co_return;
    }
    auto token = co_await roundTrip<std::int32_t>(conn, budget, *helloOut, unwrap, [&](std::span<const std::uint8_t> r) {
        return parseGs4Handshake(r, sessionId);
    });
    if (!token) {
        out.err = token.error();
        co_return;
    }
    const auto ask = buildGs4FullStat(sessionId, *token);
    auto askOut = wrap(ask);
    if (!askOut) {
        out.err = askOut.error();
        co_return;
    }
    auto stat = co_await roundTrip<Gs4Stat>(conn, budget, *askOut, unwrap, [&](std::span<const std::uint8_t> r) {
        return parseGs4FullStat(r, sessionId);
    });
    // Exactly one of err and stat is set here, as the earlier failures returned before this point.
    if (!stat) out.err = stat.error();
    else out.stat = std::move(*stat);
}

Result<std::vector<std::uint8_t>> asIs(std::span<const std::uint8_t> p) {
    return std::vector<std::uint8_t>(p.begin(), p.end());
}

asio::awaitable<void> queryDirect(Gs4Outcome& out, const Context& ctx, asio::ip::address ip, std::int64_t port,
                                  std::uint32_t sessionId, Clock::time_point deadline) {
    // The cast loses nothing because queryGs4Into has already limited port to 1..65535; unchecked,
    // 65537 would become port 1.
    const udp::endpoint ep(unmapV4(ip), static_cast<unsigned short>(port));
    udp::socket sock(co_await asio::this_coro::executor);
    if (auto err = gameio::connectUdp(sock, ep)) {
        out.err = std::move(*err);
        co_return;
    }
    UdpConn conn(sock, "udp", deadline, ctx, ep);
    const Wrap wrap = asIs;
    co_await exchange(out, conn, ctx.replyBudget, sessionId, wrap, direct);
}

asio::awaitable<void> queryProxied(Gs4Outcome& out, const Context& ctx, const ProxySettings& settings,
                                   ProxyPool& proxies, asio::ip::address ip, std::int64_t port,
                                   std::uint32_t sessionId, Clock::time_point deadline) {
    // The association counts against the query's own time-out too.
    const Context bounded{std::min(ctx.deadline, deadline), ctx.cancel, ctx.replyBudget};
    auto assoc = co_await udpAssociateViaProxy(bounded, settings, proxies);
    if (!assoc) {
        out.err = assoc.error();
        co_return;
    }
    // Closes the association on every way out, exceptions included. It is declared before conn, so
    // conn is destroyed first and the socket it uses is still there.
    struct Closer {
        Socks5UdpConn& c;
        ~Closer() { c.close(); }
    } closer{*assoc};
    UdpConn conn(assoc->udpConn, "udp", deadline, ctx);
    const Wrap wrap = [&](std::span<const std::uint8_t> p) { return buildSocks5UdpDatagram(ip, port, p); };
    co_await exchange(out, conn, ctx.replyBudget, sessionId, wrap, relayed);
}

// Whatever escapes the exchange (an allocation failure) becomes its error.
asio::awaitable<void> guarded(Gs4Outcome& out, asio::awaitable<void> query) {
    try {
        co_await std::move(query);
    } catch (const std::exception& e) {
        // Keeps a stat and an error from being reported together.
        out.stat.reset();
        out.err = Error(e.what());
    }
}

// Being a coroutine, it writes to out only when awaited, just as the real query does; err is taken
// by value so that it lives in the frame until then.
asio::awaitable<void> finished(Gs4Outcome& out, Error err) {
    out.err = std::move(err);
    co_return;
}

}  // namespace

asio::awaitable<void> queryGs4Into(Gs4Outcome& out, const Context& ctx, const QuerySettings& settings,
                                   ProxyPool* proxies, asio::ip::address ip, std::int64_t port) {
    // Not a coroutine itself: the exchange's own coroutine is the only frame
    // that waits.
    if (settings.targetDeny.contains(ip))
        return finished(out, Error(ErrorCode::targetNotAllowed, std::string(kTargetNotAllowed)));
    if (settings.useProxy && proxies == nullptr) return finished(out, Error("no proxies configured"));
    if (port < 1 || port > 65535) return finished(out, gameio::invalidPortError("udp", port));
    // libsodium must be initialised before randombytes_random is called, so a failure here stops
    // the query before an id is drawn.
    if (!initRandomSource()) return finished(out, Error("random source unavailable"));
    const std::uint32_t sessionId = gs4SessionId(randombytes_random());
    // Set once, when the function is called, and shared by all the steps: a handshake that takes
    // 900 ms leaves 600 ms of the 1500 for the full stat.
    const auto deadline = Clock::now() + kGs4QueryTimeout;
    if (settings.useProxy)
        return guarded(out, queryProxied(out, ctx, settings.proxy, *proxies, ip, port, sessionId, deadline));
    return guarded(out, queryDirect(out, ctx, ip, port, sessionId, deadline));
}

// Players, map and game type are overwritten whatever r held. Software is filled only together
// with plugins, so a record that already lists plugins keeps its software field as it is, even
// when empty.
void applyGs4Stat(QueryResult& r, const Gs4Stat& stat) {
    r.queryPlayers = stat.players;
    r.map = stat.map;
    r.gameType = stat.gameType;
    if (r.plugins.empty() && !stat.plugins.empty()) {
        Gs4Plugins p = splitGs4Plugins(stat.plugins);
        if (r.software.empty()) r.software = std::move(p.software);
        r.plugins = std::move(p.plugins);
    }
}

}  // namespace strovik
