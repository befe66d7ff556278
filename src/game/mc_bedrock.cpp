#include "game/mc_bedrock.hpp"

#include "game/deadline_io.hpp"
#include "game/motd.hpp"
#include "platform/descriptors.hpp"
#include "platform/net.hpp"
#include "platform/random.hpp"
#include "proxy/proxied.hpp"
#include "proxy/socks5.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <sodium.h>

#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace strovik {

namespace asio = boost::asio;
using asio::ip::udp;
using UdpConn = gameio::DeadlineSocket<udp::socket>;

namespace {

constexpr auto kBedrockDeadline = std::chrono::seconds(2);
constexpr std::uint8_t kPongId = 0x1C;
constexpr std::size_t kPongHeader = 35;  // id, 32 skipped bytes, string length

// A failure inside the exchange; the target's fields are filled in once the
// query ends (failedAt).
QueryOutcome failed(Error err) {
    QueryOutcome o;
    o.err = std::move(err);
    return o;
}

// The record of a failed query names the target that was tried; the run
// masks the error into it.
QueryOutcome failedAt(std::string_view host, std::string ip, std::int64_t port, Error err) {
    QueryOutcome o;
    QueryResult& r = o.result;
    r.type = "bedrock";
    r.host = std::string(host);
    r.ip = std::move(ip);
    r.port = port;
    o.err = std::move(err);
    return o;
}

// A query's record is made when it ends, so that a query that waits holds
// none; the run keeps only the slot.
using Slot = std::unique_ptr<QueryOutcome>;

void settle(Slot& out, QueryOutcome o) { out = std::make_unique<QueryOutcome>(std::move(o)); }

// The client GUID only tells our pings apart; it needs no system call per
// ping, so each thread draws from its own generator, seeded once from the
// system's random source.
Result<std::array<std::uint8_t, 8>> newGuid() {
    if (!initRandomSource()) return Error("random source unavailable");
    thread_local std::mt19937_64 gen = [] {
        std::uint64_t seed = 0;
        randombytes_buf(&seed, sizeof(seed));
        return std::mt19937_64(seed);
    }();
    const std::uint64_t v = gen();
    std::array<std::uint8_t, 8> guid;
    for (std::size_t i = 0; i < guid.size(); ++i) guid[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return guid;
}

std::int64_t unixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t elapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Reads the datagram waiting on the socket and parses it into `out`; false
// when the datagram vanished before it was read (wait again). A datagram
// longer than the buffer arrives cut to the buffer's size. The buffer lives
// on the thread's stack, never in a waiting coroutine.
template <class Parse>
bool takeAnswer(UdpConn& c, Slot& out, const Parse& parse) {
    std::array<std::uint8_t, kBedrockBufferSize> buf;
    boost::system::error_code ec;
    const std::size_t n = c.receiveNow(buf.data(), buf.size(), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
        return false;
    if (ec) settle(out, failed(c.syscallError("read", ec)));
    else settle(out, parse(std::span<const std::uint8_t>(buf).first(n)));
    return true;
}

// One ping and its answer over `conn`, both before its deadline. The
// answer is read only once the socket is readable, so a silent server costs
// no receive buffer while it is waited for. Results travel through `out`
// rather than up a chain of awaitables, and the waits are made here, in
// the one frame that a query waiting on a silent server keeps.
template <class Parse>
asio::awaitable<void> exchange(Slot& out, UdpConn& conn, std::span<const std::uint8_t> ping, Parse parse) {
    constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
    std::optional<Error> err;
    while (!(err = conn.cannotStart("write"))) {
        boost::system::error_code ec;
        conn.sendNow(ping.data(), ping.size(), ec);
        if (ec == asio::error::interrupted) continue;
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            if (ec) err = conn.syscallError("write", ec);
            break;
        }
        auto [wec] = co_await conn.socket().async_wait(udp::socket::wait_write, kAwait);
        if ((err = conn.waitFailed("write", wec))) break;
    }
    while (!err && !(err = conn.cannotStart("read"))) {
        auto [ec] = co_await conn.socket().async_wait(udp::socket::wait_read, kAwait);
        if ((err = conn.waitFailed("read", ec))) break;
        if (takeAnswer(conn, out, parse)) co_return;
    }
    settle(out, failed(std::move(*err)));
}

// A failure's record names the target tried.
void nameFailedTarget(Slot& out, std::string_view host, const asio::ip::address& ip, std::int64_t port) {
    if (out->err) settle(out, failedAt(host, ipText(ip), port, std::move(*out->err)));
}

// Whatever escapes the query (an allocation failure) becomes its error; the
// run goes on with its other queries. Guarded in its own frame: a query
// waiting on a silent server keeps this one and the exchange's.
asio::awaitable<void> queryDirect(Slot& out, const Context& ctx, std::string_view host, asio::ip::address ip,
                                  std::int64_t port, std::array<std::uint8_t, kBedrockPingSize> ping,
                                  Clock::time_point start) {
    try {
        const udp::endpoint ep(unmapV4(ip), static_cast<unsigned short>(port));
        udp::socket sock(co_await asio::this_coro::executor);
        if (auto err = gameio::connectUdp(sock, ep)) {
            settle(out, failed(std::move(*err)));
        } else {
            UdpConn conn(sock, "udp", Clock::now() + kBedrockDeadline, ctx, ep);
            co_await exchange(out, conn, ping, [&](std::span<const std::uint8_t> answer) {
                const std::int64_t latency = bedrockLatency(elapsedMs(start));
                return parseBedrockResponse(host, ipText(ip), port, "", latency, answer);
            });
        }
    } catch (const std::exception& e) {
        settle(out, failed(Error(e.what())));
    }
    nameFailedTarget(out, host, ip, port);
}

asio::awaitable<void> queryProxiedUnguarded(Slot& out, const Context& ctx, const ProxySettings& settings,
                                            ProxyPool& proxies, std::string_view host, asio::ip::address ip,
                                            std::int64_t port, std::array<std::uint8_t, kBedrockPingSize> ping,
                                            Clock::time_point start) {
    auto assoc = co_await udpAssociateViaProxy(ctx, settings, proxies);
    if (!assoc) {
        settle(out, failed(assoc.error()));
        co_return;
    }
    struct Closer {
        Socks5UdpConn& c;
        ~Closer() { c.close(); }
    } closer{*assoc};

    UdpConn conn(assoc->udpConn, "udp", Clock::now() + kBedrockDeadline, ctx);
    auto datagram = buildSocks5UdpDatagram(ip, port, ping);
    if (!datagram) {
        settle(out, failed(datagram.error()));
        co_return;
    }
    const std::string& label = assoc->label;
    co_await exchange(out, conn, *datagram, [&](std::span<const std::uint8_t> answer) {
        const std::int64_t latency = bedrockLatency(elapsedMs(start));
        auto payload = parseSocks5UdpDatagram(answer);
        if (!payload) return failed(payload.error());
        return parseBedrockResponse(host, ipText(ip), port, label, latency, *payload);
    });
}

// The same guard around a proxied query.
asio::awaitable<void> guarded(Slot& out, std::string_view host, asio::ip::address ip, std::int64_t port,
                              asio::awaitable<void> query) {
    try {
        co_await std::move(query);
    } catch (const std::exception& e) {
        settle(out, failed(Error(e.what())));
    }
    nameFailedTarget(out, host, ip, port);
}

asio::awaitable<void> finished(Slot& out, QueryOutcome o) {
    settle(out, std::move(o));
    co_return;
}

}  // namespace

std::array<std::uint8_t, kBedrockPingSize> buildBedrockPing(std::int64_t unixNanos,
                                                            std::span<const std::uint8_t, 8> guid) {
    std::array<std::uint8_t, kBedrockPingSize> p{};
    p[0] = 0x01;
    const auto t = static_cast<std::uint64_t>(unixNanos);
    for (int i = 0; i < 8; ++i) p[1 + i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
    std::copy(kRakNetMagic.begin(), kRakNetMagic.end(), p.begin() + 9);
    std::copy(guid.begin(), guid.end(), p.begin() + 25);
    return p;
}

std::int64_t bedrockLatency(std::int64_t rttMs) noexcept {
    std::int64_t half = rttMs / 2;
    return half == 0 && rttMs >= 1 ? 1 : half;
}

std::int64_t parseClampedInt(std::string_view s) noexcept {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    // Accumulated as a negative number, whose range includes the minimum.
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    std::int64_t v = 0;
    bool clamped = false;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        const int d = c - '0';
        if (clamped) continue;
        if (v < (lo + d) / 10) {
            clamped = true;
            continue;
        }
        v = v * 10 - d;
    }
    if (neg) return clamped ? lo : v;
    if (clamped || v == lo) return std::numeric_limits<std::int64_t>::max();
    return -v;
}

QueryOutcome parseBedrockResponse(std::string_view host, std::string_view ip, std::int64_t port,
                                  std::string_view proxyUsed, std::int64_t latency,
                                  std::span<const std::uint8_t> payload) {
    auto fail = [&](const char* text) {
        return failedAt(host, std::string(ip), port, Error(ErrorCode::malformedReply, text));
    };
    if (payload.size() < kPongHeader) return fail("invalid bedrock response");
    if (payload[0] != kPongId) return fail("unexpected bedrock packet id");
    const std::size_t len = static_cast<std::size_t>(payload[33]) << 8 | payload[34];
    if (payload.size() < kPongHeader + len) return fail("short bedrock id string");
    const std::string_view id(reinterpret_cast<const char*>(payload.data()) + kPongHeader, len);

    // Edition; MOTD; protocol; version; players online; players max; server
    // GUID; level name; game mode; and more that is not read. The first six
    // make a pong that says anything; the rest are read when they are there.
    std::array<std::string_view, 9> fields;
    std::size_t count = 0, pos = 0;
    while (count < fields.size()) {
        std::size_t semi = id.find(';', pos);
        fields[count++] = id.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
        if (semi == std::string_view::npos) break;
        pos = semi + 1;
    }

    QueryOutcome o;
    QueryResult& r = o.result;
    r.type = "bedrock";
    r.success = true;
    r.online = true;
    if (count >= 6) {
        r.edition = std::string(fields[0]);
        r.motdLegacy = std::string(fields[1]);
        r.motdPlain = stripMotdCodes(fields[1], MotdDialect::bedrock);
        r.motdHtml = motdToHtml(fields[1], MotdDialect::bedrock);
        r.protocol = parseClampedInt(fields[2]);
        r.versionName = std::string(fields[3]);
        r.playersOnline = parseClampedInt(fields[4]);
        r.playersMax = parseClampedInt(fields[5]);
        r.serverGuid = std::string(fields[6]);
        r.levelName = std::string(fields[7]);
        r.gameMode = std::string(fields[8]);
    }
    r.latencyMs = latency;
    r.host = std::string(host);
    r.ip = std::string(ip);
    r.port = port;
    r.proxyUsed = std::string(proxyUsed);
    return o;
}

asio::awaitable<void> queryBedrockStatusInto(std::unique_ptr<QueryOutcome>& out, const Context& ctx,
                                             const QuerySettings& settings,
                                             ProxyPool* proxies, std::string_view host,
                                             std::optional<asio::ip::address> ip, std::int64_t port) {
    // Not a coroutine itself: the query's own coroutine is the only frame
    // that waits.
    auto fail = [&](Error err) {
        return finished(out, failedAt(host, ip ? ipText(*ip) : std::string(), port, std::move(err)));
    };
    if (!ip) return fail(Error("invalid IP"));
    // Checked before any proxy is picked, so a refused target costs nothing.
    if (settings.targetDeny.contains(*ip)) return fail(Error(ErrorCode::targetNotAllowed, std::string(kTargetNotAllowed)));
    if (settings.useProxy && proxies == nullptr) return fail(Error("no proxies configured"));
    if (!settings.useProxy && (port < 0 || port > 65535)) return fail(gameio::invalidPortError("udp", port));
    auto guid = newGuid();
    if (!guid) return fail(guid.error());
    const auto ping = buildBedrockPing(unixNanos(), *guid);
    const auto start = Clock::now();
    if (settings.useProxy) {
        return guarded(out, host, *ip, port,
                       queryProxiedUnguarded(out, ctx, settings.proxy, *proxies, host, *ip, port, ping, start));
    }
    return queryDirect(out, ctx, host, *ip, port, ping, start);
}

asio::awaitable<QueryOutcome> queryBedrockStatus(const Context& ctx, const QuerySettings& settings, ProxyPool* proxies,
                                                 std::string_view host, std::optional<asio::ip::address> ip,
                                                 std::int64_t port) {
    Slot o;
    co_await queryBedrockStatusInto(o, ctx, settings, proxies, host, ip, port);
    co_return std::move(*o);
}

}  // namespace strovik
