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
    if (auto asked = strovik::dnsQuestion(msg)) {
        const bool qr = (data[2] & 0x80) != 0;
        if (strovik::isReplyTo(msg, *strovik::dnsMessageID(msg), *asked) != qr) std::abort();
    }
    auto reply = strovik::decodeDNSReply(msg);
    if (!reply) return 0;
    for (const auto& a : reply->Answers) {
        const std::string* name = nullptr;
        if (a.Type == strovik::kDNSTypeCNAME) name = &a.Target;
        if (a.Type == strovik::kDNSTypeSRV) name = &a.SRV.Target;
        if (name == nullptr) continue;
        // A target is followed by a new query for it; it must encode.
        if (!strovik::isFullyQualified(*name) || !strovik::encodeDNSQuery(*name, strovik::kDNSTypeA, 1)) std::abort();
    }
    return 0;
}
