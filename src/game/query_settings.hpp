// What the status clients need to know of the process's settings.
#pragma once

#include "platform/address_ranges.hpp"
#include "proxy/proxied.hpp"

namespace strovik {

struct QuerySettings {
    // Every query goes through a proxy of the pool.
    bool useProxy = false;
    ProxySettings proxy;
    // Targets in these ranges are refused before anything is sent.
    AddressRanges targetDeny;
};

}  // namespace strovik
