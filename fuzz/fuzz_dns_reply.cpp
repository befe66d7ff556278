// DNS reply handling: any bytes give records or an error, never a crash; and
// every name a reply yields can be asked for again.
#include "resolve/dns_message.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = strovik::decodeDNSReply(std::span<const std::uint8_t>(data, size));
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
