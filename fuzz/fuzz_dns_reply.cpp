// DNS reply handling: any bytes give records or an error, never a crash; a
// reply is matched to its question; and every name a reply yields can be
// asked for again.
#include "resolve/dns_message.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> msg(data, size);
    // A message with one question answers that question exactly when its QR
    // bit is set.
    auto reply = strovik::decodeDnsReply(msg);
    if (auto asked = strovik::dnsQuestion(msg)) {
        const std::uint16_t id = *strovik::dnsMessageId(msg);
        const bool qr = (data[2] & 0x80) != 0;
        if (strovik::isReplyTo(msg, id, *asked) != qr) std::abort();
        // The exchanges' acceptance: what isReplyTo takes decodes as
        // decodeDnsReply decodes it; another ID is always refused.
        auto accepted = strovik::decodeDnsReplyTo(msg, id, *asked);
        if (qr && accepted.has_value() != reply.has_value()) std::abort();
        if (!qr && accepted) std::abort();
        if (strovik::decodeDnsReplyTo(msg, static_cast<std::uint16_t>(id ^ 1), *asked)) std::abort();
    }
    if (!reply) return 0;
    for (const auto& a : reply->answers) {
        const std::string* name = nullptr;
        if (a.type == strovik::kDnsTypeCname) name = &a.target;
        if (a.type == strovik::kDnsTypeSrv) name = &a.srv.target;
        if (name == nullptr) continue;
        // A target is followed by a new query for it; it must encode.
        if (!strovik::isFullyQualified(*name) || !strovik::encodeDnsQuery(*name, strovik::kDnsTypeA, 1)) std::abort();
    }
    return 0;
}
