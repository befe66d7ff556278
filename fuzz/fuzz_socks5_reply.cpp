// Proxy replies: the method and authentication replies, a whole CONNECT or
// UDP ASSOCIATE reply read as the exchanges read it, and CONNECT requests
// built from destination texts.
#include "proxy/socks5.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    const auto cmd = (data[0] & 1) ? strovik::Socks5Command::udpAssociate : strovik::Socks5Command::connect;

    if (in.size() >= 2) {
        strovik::ProxyEntry withUser{"h", "1", "u", "p", 0}, anon{"h", "1", "", "", 0};
        (void)strovik::parseSocks5MethodReply(in[0], in[1], withUser);
        (void)strovik::parseSocks5MethodReply(in[0], in[1], anon);
        (void)strovik::parseSocks5UserPassReply(in[0], in[1]);
    }
    if (in.size() >= 4) (void)strovik::parseSocks5ReplyHead(in.first<4>(), cmd);
    // The reads an exchange makes, as socks5ReplyNextRead directs them: a
    // whole reply is exactly what the decoder takes, and never more.
    std::size_t got = 0;
    bool whole = false;
    for (;;) {
        auto next = strovik::socks5ReplyNextRead(in.first(got), cmd);
        if (!next) break;
        if (*next == 0) {
            whole = true;
            break;
        }
        if (*next > in.size() - got) break;
        got += *next;
    }
    auto r = strovik::parseSocks5Reply(in, cmd);
    if (r.has_value() != whole) std::abort();
    if (r) {
        if (r->size != got || r->size < 7) std::abort();
        if (r->atyp == 0x03 && r->host.size() > 255) std::abort();
    }

    std::string_view dest(reinterpret_cast<const char*>(in.data()), in.size());
    if (auto req = strovik::buildSocks5ConnectRequest(dest)) {
        if (req->size() < 7 || req->size() > 4 + 1 + 255 + 2) std::abort();
        if ((*req)[0] != 0x05 || (*req)[1] != 0x01) std::abort();
    }
    return 0;
}
