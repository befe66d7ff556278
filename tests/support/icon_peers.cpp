/*
 * Answers Java status requests with a PNG favicon built by hand, without an image or compression
 * library. For each connection serve() draws a seed from a process-wide counter, has makePng turn
 * it into an image, records the bytes in sent_, and sends them Base64-encoded inside the JSON
 * reply. Handlers run on several threads, so mu_ guards sent_ and the counter is atomic.
 */
#include "icon_peers.hpp"

#include "fake_game_servers.hpp"

#include <array>
#include <atomic>

namespace strovik::test {

namespace {

std::uint32_t crc32(std::string_view bytes) {
    // Built on the first call; initialising a local static is thread-safe, which matters as
    // handlers make images at the same time.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::string_view bytes) {
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : bytes) {
        // Reducing at every byte keeps both sums below 65521, so neither can overflow. For "a"
        // both become 98, giving 0x00620062.
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void put32(std::string& out, std::uint32_t v) {
    // Most significant byte first, as PNG and the zlib trailer need it: 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
    // The length counts the data alone, while the CRC below covers the type and the data.
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body.append(data);
    out.append(body);
    put32(out, crc32(body));
}

}  // namespace

// side must be at least 1, because the seed is written over the first pixel. Each row takes 1 + 4
// * side bytes, so side 16 gives 16 * 65 = 1040 bytes before framing.
std::string makePng(std::uint32_t seed, unsigned side) {
    std::string raw;
    // The + 1 keeps seed 0 from starting the xorshift at zero, a state it would never leave.
    std::uint32_t x = seed * 2654435761u + 1;
    for (unsigned row = 0; row < side; ++row) {
        raw.push_back('\0');  // filter: none
        for (unsigned col = 0; col < side * 4; ++col) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            raw.push_back(static_cast<char>(x & 0xFF));
        }
    }
    // The seed itself in the first pixel, so no two seeds give one image.
    for (int i = 0; i < 4; ++i) raw[1 + i] = static_cast<char>((seed >> (8 * i)) & 0xFF);

    std::string zlib = "\x78\x01";
    // A stored block holds its length in 16 bits, so larger images are split: side 128 has 65664
    // bytes and gives blocks of 65535 and 129. Only the last one carries the final bit.
    for (std::size_t off = 0; off < raw.size();) {
        std::size_t n = std::min<std::size_t>(raw.size() - off, 65535);
        bool last = off + n == raw.size();
        zlib.push_back(last ? '\x01' : '\x00');
        // Length, then its complement, both low byte first: 1040 is 0x0410 and is written 10 04 EF
        // FB.
        zlib.push_back(static_cast<char>(n & 0xFF));
        zlib.push_back(static_cast<char>(n >> 8));
        zlib.push_back(static_cast<char>(~n & 0xFF));
        zlib.push_back(static_cast<char>((~n >> 8) & 0xFF));
        zlib.append(raw, off, n);
        off += n;
        if (last) break;
    }
    // The checksum is over the uncompressed rows, not over the block framing.
    put32(zlib, adler32(raw));

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put32(ihdr, side);
    put32(ihdr, side);
    // The explicit length is needed because the zero bytes would otherwise end the literal early.
    ihdr.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", zlib);
    chunk(png, "IEND", {});
    return png;
}

std::string base64(std::string_view bytes) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Going through uint8_t stops bytes above 0x7F from being sign-extended over their
        // neighbours.
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                          static_cast<std::uint8_t>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
    }
    // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==" and
    // "Ma" becomes "TWE=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out.push_back(abc[(v >> 18) & 63]);
        out.push_back(abc[(v >> 12) & 63]);
        out.push_back(rest == 2 ? abc[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

namespace {
// Shared by every server of the process, so no two of them send one image.
std::atomic<std::uint32_t> nextSeed{1};
}  // namespace

IconJavaServer::IconJavaServer(std::string address, unsigned side) : side_(side) {
    // Created once the other members exist, since a connection may reach serve() before this
    // constructor returns.
    peer_ = std::make_unique<TcpPeer>(std::move(address), [this](PeerConn& c) { serve(c); });
}

std::set<std::string> IconJavaServer::sent() const {
    // The set is copied under the lock, so a test can walk its copy while handlers go on adding.
    std::lock_guard lock(mu_);
    return sent_;
}

int IconJavaServer::replies() const {
    std::lock_guard lock(mu_);
    // Counts images recorded, each from a different seed; one whose send then fails is still
    // included.
    return static_cast<int>(sent_.size());
}

void IconJavaServer::serve(PeerConn& c) {
    // Without a whole request nothing is recorded or sent, and returning lets the listener close
    // the connection.
    if (!readJavaStatusRequest(c)) return;
    std::string png = makePng(nextSeed++, side_);
    std::string json = R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":20,"online":1},)"
                       R"("description":"icons","favicon":"data:image/png;base64,)" +
                       base64(png) + "\"}";
    {
        // Recorded before it is sent: whatever the service stores must be in here.
        std::lock_guard lock(mu_);
        sent_.insert(png);
    }
    c.send(javaStatusPacket(json));
}

}  // namespace strovik::test
