// Start-up in its fixed order, serving, and the orderly stop on a signal.
#pragma once

namespace strovik {

// The whole life of the process; returns its exit status.
int runService(int argc, char** argv);

}  // namespace strovik
