// How DNS queries travel, and the texts that name each way.
#pragma once

#include <optional>
#include <string_view>

namespace strovik {

enum class DnsTransport { udp, tcp };

// "udp" or "tcp" exactly; nothing for any other text.
constexpr std::optional<DnsTransport> dnsTransportOf(std::string_view text) noexcept {
    if (text == "udp") return DnsTransport::udp;
    if (text == "tcp") return DnsTransport::tcp;
    return std::nullopt;
}

constexpr std::string_view dnsTransportText(DnsTransport t) noexcept { return t == DnsTransport::tcp ? "tcp" : "udp"; }

}  // namespace strovik
