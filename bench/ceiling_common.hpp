// What the raw-exchange programs (the two ceilings and the floors)
// share: the requests they send, the ceilings' command line, and the CPU
// time and peak memory they report.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace strovik::bench {

struct CeilingOptions {
    std::string ip = "127.0.9.1";
    int concurrency = 64;
    double warmup = 2;
    double duration = 10;
};

// Nothing, after a line on stderr, when the arguments are wrong or name an
// address off loopback.
inline std::optional<CeilingOptions> parseCeilingOptions(int argc, char** argv, const char* name) {
    CeilingOptions o;
    for (int i = 1; i < argc; i += 2) {
        std::string_view a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v != nullptr && a == "--ip") o.ip = v;
        else if (v != nullptr && a == "--concurrency") o.concurrency = std::max(1, std::atoi(v));
        else if (v != nullptr && a == "--warmup") o.warmup = std::atof(v);
        else if (v != nullptr && a == "--duration") o.duration = std::atof(v);
        else {
            std::fprintf(stderr, "usage: %s [--ip IP] [--concurrency N] [--warmup S] [--duration S]\n", argv[0]);
            return std::nullopt;
        }
    }
    if (o.ip.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "%s: loopback addresses only\n", name);
        return std::nullopt;
    }
    return o;
}

// The framed handshake (next state: status) for a loopback literal host.
inline std::string javaHandshake(const std::string& host, std::uint16_t port) {
    std::string body;
    body.push_back(0x00);
    body.push_back(0x2F);
    body.push_back(static_cast<char>(host.size()));  // loopback literals are short
    body += host;
    body.push_back(static_cast<char>(port >> 8));
    body.push_back(static_cast<char>(port & 0xFF));
    body.push_back(0x01);
    std::string p;
    p.push_back(static_cast<char>(body.size()));
    return p + body;
}

// The handshake (next state: status) followed by the status request, so
// that both can leave in one write.
inline std::string javaStatusRequest(const std::string& host, std::uint16_t port) {
    return javaHandshake(host, port) + std::string("\x01\x00", 2);
}

// A Bedrock Edition unconnected ping: id, time (zero here, for the sender
// to fill in at bytes 1 to 8 if it wants), the offline magic, client GUID.
inline std::array<std::uint8_t, 33> unconnectedPing() {
    static constexpr std::uint8_t kMagic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
    std::array<std::uint8_t, 33> ping{};
    ping[0] = 0x01;
    std::copy(std::begin(kMagic), std::end(kMagic), ping.begin() + 9);
    std::copy_n("CEILING!", 8, ping.begin() + 25);
    return ping;
}

// Whether the non-blocking connect of `fd`, reported writable, succeeded.
inline bool connectSucceeded(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Framed packet length at the start of buf (VarInt prefix included), 0 while unknown.
inline std::size_t framedTotal(const std::uint8_t* buf, std::size_t n) {
    std::uint32_t len = 0;
    for (std::size_t i = 0; i < n && i < 5; ++i) {
        len |= static_cast<std::uint32_t>(buf[i] & 0x7F) << (7 * i);
        if (!(buf[i] & 0x80)) return i + 1 + len;
    }
    return 0;
}

inline double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

inline long vmHwmKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace strovik::bench
