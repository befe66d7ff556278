// What the DNS says a Java Edition address is, and its text in the answer.
#pragma once

#include <string_view>

namespace strovik {

enum class Classification { addrOnly, domainSrvOnly, domainSrvAndA };

// "ADDR_ONLY", "DOMAIN_SRV_ONLY" or "DOMAIN_SRV_AND_A".
std::string_view classificationText(Classification c) noexcept;

}  // namespace strovik
