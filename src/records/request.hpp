// The decoded body of one status request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace strovik {

struct RequestPayload {
    std::string type;
    std::string addr;
    std::optional<std::int64_t> port;
    // The GS4 query of a Java Edition server, after its status exchange, on
    // queryPort (the status port when not given).
    bool query = false;
    std::optional<std::int64_t> queryPort;
};

}  // namespace strovik
