// Start-up in its fixed order, serving, and the orderly stop on a signal.
#pragma once

#include <string_view>

namespace strovik {

// The whole life of the process; returns its exit status. version is what
// --version prints after the program's name.
int runService(int argc, char** argv, std::string_view version);

}  // namespace strovik
