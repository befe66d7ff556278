// The front of the status endpoint: decoding a request body into a
// RequestPayload and validating it, as pure functions over the bytes.
#pragma once

#include "records/request.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace strovik {

// Decodes the first JSON value of the body; keys match exactly or without
// regard to case, other keys are ignored, the last repeat wins.
std::optional<RequestPayload> decodeRequestPayload(std::string_view body);

// The longest addr accepted, in bytes as sent. A host name is at most 253
// bytes; with brackets, a port and some blanks an honest address stays well
// below this, and a longer one would only be carried into every lookup,
// error text and answer of its run.
inline constexpr std::size_t kMaxAddrBytes = 300;

// The 400 text for a decoded request, or nothing when it is acceptable.
std::optional<std::string_view> validateRequestPayload(const RequestPayload& p);

}  // namespace strovik
