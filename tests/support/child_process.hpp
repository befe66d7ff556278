// Children the test fixtures start: waiting for one to end, with a bound.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace strovik::test {

// Reaps `pid` once it has ended; false when it still runs after `within`.
// A child that is already gone (reaped elsewhere) counts as ended.
bool reapWithin(pid_t pid, std::chrono::milliseconds within);

}  // namespace strovik::test
