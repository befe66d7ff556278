// The front of the status endpoint: decoding a request body into a
// RequestPayload and validating it, as pure functions over the bytes.
#pragma once

#include "service/types.hpp"

#include <optional>
#include <string_view>

namespace strovik {

// Decodes the first JSON value of the body; keys match exactly or without
// regard to case, other keys are ignored, the last repeat wins.
std::optional<RequestPayload> decodeRequestPayload(std::string_view body);

// The 400 text for a decoded request, or nothing when it is acceptable.
std::optional<std::string_view> validateRequestPayload(const RequestPayload& p);

}  // namespace strovik
