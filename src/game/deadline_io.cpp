#include "game/deadline_io.hpp"

#include <fmt/format.h>

namespace strovik::gameio {

Error invalidPortError(std::string_view network, std::int64_t port) {
    return Error(fmt::format("dial {}: address {}: invalid port", network, port));
}

}  // namespace strovik::gameio
