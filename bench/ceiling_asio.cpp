// The raw-exchange ceiling as first written, on Asio coroutines: the same
// socket exchanges as bench/ceiling.cpp (TCP connect to port 80 and close;
// Java Edition handshake, status request and reply on 25565, the handshake
// and the request in two writes; Bedrock Edition ping and pong on udp 19132),
// run by `--concurrency` coroutines on one thread. Kept beside the epoll
// ceiling because Asio's own cost per check is worth knowing when reading the
// service's figures: bench/run.sh prints its CPU per check next to the
// ceiling's, and compares the service only with the epoll one.
//
//   strovik_bench_ceiling_asio --ip 127.0.9.1 --concurrency 64 --warmup 2 --duration 10
//
// Prints the same key=value lines as strovik_bench_ceiling: checks, seconds,
// rate, p50_us, p99_us, cpu_s, failures, vmhwm_kb.
#include "ceiling_common.hpp"
#include "percentile.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>


#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

using namespace strovik::bench;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Window {
    Clock::time_point start, end;
    std::vector<std::uint32_t> latenciesUs;
    std::uint64_t failures = 0;
};


asio::awaitable<bool> probe80(const tcp::endpoint& ep) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(ep, kAwait);
    boost::system::error_code ignored;
    s.close(ignored);
    co_return !ec;
}

asio::awaitable<bool> javaStatus(const tcp::endpoint& ep, const std::string& hs) {
    static constexpr std::uint8_t request[2] = {0x01, 0x00};
    tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect(ep, kAwait);
    if (cec) co_return false;
    // Two writes, as the client writes the handshake and the request separately.
    auto [w1, n1] = co_await asio::async_write(s, asio::buffer(hs), kAwait);
    if (w1) co_return false;
    auto [w2, n2] = co_await asio::async_write(s, asio::buffer(request), kAwait);
    if (w2) co_return false;
    std::array<std::uint8_t, 4096> buf;
    std::size_t got = 0;
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf.data() + got, buf.size() - got), kAwait);
        if (rec) co_return false;
        got += n;
        std::size_t total = framedTotal(buf.data(), got);
        if (total != 0 && got >= total) co_return true;
        if (got == buf.size()) co_return false;
    }
}

asio::awaitable<bool> bedrockPing(const udp::endpoint& ep) {
    auto ping = unconnectedPing();
    auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) ping[1 + i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));

    udp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    s.open(ep.protocol(), ec);
    if (!ec) s.connect(ep, ec);
    if (ec) co_return false;
    auto [sec, sn] = co_await s.async_send(asio::buffer(ping), kAwait);
    if (sec) co_return false;
    std::array<std::uint8_t, 2048> in;
    auto [rec, rn] = co_await s.async_receive(asio::buffer(in), kAwait);
    co_return !rec && rn >= 35 && in[0] == 0x1C;
}

asio::awaitable<void> worker(const CeilingOptions& o, Window& w) {
    const auto ip = asio::ip::make_address(o.ip);
    const tcp::endpoint http(ip, 80), java(ip, 25565);
    const udp::endpoint bedrock(ip, 19132);
    const std::string hs = javaHandshake(o.ip, 25565);
    for (;;) {
        auto t0 = Clock::now();
        if (t0 >= w.end) co_return;
        bool ok = co_await probe80(http);
        ok = co_await javaStatus(java, hs) && ok;
        ok = co_await bedrockPing(bedrock) && ok;
        auto t1 = Clock::now();
        // Counted like a load generator counts: by completion inside the window.
        if (t1 < w.start || t1 > w.end) continue;
        if (!ok) {
            ++w.failures;
            continue;
        }
        w.latenciesUs.push_back(
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parseCeilingOptions(argc, argv, "strovik_bench_ceiling_asio");
    if (!parsed) return 2;
    const CeilingOptions& o = *parsed;
    asio::io_context ioc(1);
    Window w;
    auto secs = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    w.start = Clock::now() + secs(o.warmup);
    w.end = w.start + secs(o.duration);
    for (int i = 0; i < o.concurrency; ++i) asio::co_spawn(ioc, worker(o, w), asio::detached);

    // The CPU window opens when the warm-up ends.
    double cpu0 = 0;
    asio::steady_timer mark(ioc, w.start);
    mark.async_wait([&](boost::system::error_code) { cpu0 = cpuSeconds(); });
    double cpu1 = 0;
    asio::steady_timer close(ioc, w.end);
    close.async_wait([&](boost::system::error_code) { cpu1 = cpuSeconds(); });
    ioc.run();

    std::sort(w.latenciesUs.begin(), w.latenciesUs.end());
    const auto checks = w.latenciesUs.size();
    std::printf("checks=%zu\nseconds=%.3f\nrate=%.1f\np50_us=%u\np99_us=%u\ncpu_s=%.3f\nfailures=%llu\nvmhwm_kb=%ld\n",
                checks, o.duration, static_cast<double>(checks) / o.duration, percentile(w.latenciesUs, 50),
                percentile(w.latenciesUs, 99), cpu1 - cpu0, static_cast<unsigned long long>(w.failures), vmHwmKb());
    return checks > 0 ? 0 : 1;
}
