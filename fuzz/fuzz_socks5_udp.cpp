// Datagrams from a UDP relay: the header is stripped without reading past the
// buffer, and a built datagram parses back to its own payload.
#include "proxy/socks5.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> buf(data, size);
    if (auto payload = strovik::parseSocks5UdpDatagram(buf)) {
        if (payload->data() < buf.data() || payload->data() + payload->size() != buf.data() + buf.size()) std::abort();
        if (buf.size() < 10 || buf.size() - payload->size() < 7) std::abort();
    }

    // First byte: address length 4 or 16; then the address, two port bytes, the payload.
    if (size < 1) return 0;
    std::size_t alen = (data[0] & 1) ? 16 : 4;
    if (size < 1 + alen + 2) return 0;
    auto ip = buf.subspan(1, alen);
    std::int64_t port = (std::int64_t(data[1 + alen]) << 8) | data[2 + alen];
    auto payload = buf.subspan(3 + alen);
    auto built = strovik::buildSocks5UdpDatagram(ip, port, payload);
    if (!built) std::abort();
    auto back = strovik::parseSocks5UdpDatagram(*built);
    if (!back || !std::equal(back->begin(), back->end(), payload.begin(), payload.end())) std::abort();
    return 0;
}
