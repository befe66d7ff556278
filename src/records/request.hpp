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
};

}  // namespace strovik
