// Error texts as answers show them: no number a server or resolver put in an
// error (addresses, ports, sizes) reaches the caller.
#pragma once

#include "platform/result.hpp"

#include <string>
#include <string_view>

namespace strovik {

// The error's text with every ASCII digit replaced by "*" and invalid UTF-8 as U+FFFD.
std::string sanitizeErrorMessage(const Error* err);
std::string sanitizeErrorMessage(std::string_view text);

}  // namespace strovik
