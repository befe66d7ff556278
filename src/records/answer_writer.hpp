// The answer document in its exact layout.
#pragma once

#include "records/answer.hpp"

#include <string>

namespace strovik {

// Declared key order, omission rules, two-space indent, ending in a line feed.
std::string renderApiResponse(const ApiResponse& r);

}  // namespace strovik
