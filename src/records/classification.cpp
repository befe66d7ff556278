/*
 * Maps a Classification to its fixed answer text, with addrOnly and values outside the enumeration
 * sharing the final return.
 */
#include "records/classification.hpp"

namespace strovik {

std::string_view classificationText(Classification c) noexcept {
    switch (c) {
        case Classification::domainSrvOnly: return "DOMAIN_SRV_ONLY";
        case Classification::domainSrvAndA: return "DOMAIN_SRV_AND_A";
        case Classification::addrOnly: break;
    }
    return "ADDR_ONLY";
}

}  // namespace strovik
