/*
 * Polls for a child's end without blocking, every 20 ms up to a time limit, so that a child that
 * hangs cannot hang the test as well.
 */
#include "child_process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace strovik::test {

bool reapWithin(pid_t pid, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        // The limit is checked after waitpid, so even a limit of zero makes one attempt.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace strovik::test
