/*
 * Turns the process's open-files limit into a connection cap and recognises socket errors caused
 * by running out of descriptors. A limit read by either limit function can be passed straight to
 * `connectionCapFor`, since unlimited and failed reads both become plain numbers.
 */
#include "platform/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace strovik {

bool isOutOfDescriptors(const boost::system::error_code& ec) noexcept {
    return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

Error outOfDescriptorsError(Error cause) {
    return Error(ErrorCode::outOfDescriptors, std::string(kOutOfDescriptors), std::move(cause));
}

namespace {

// Unlimited becomes the largest 64-bit value, so later comparisons and divisions need no special
// case.
std::uint64_t limitValue(rlim_t v) noexcept {
    if (v == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t openFilesLimit() noexcept {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    return limitValue(rl.rlim_cur);
}

std::uint64_t raiseOpenFilesLimit() noexcept {
    rlimit rl{};
    // A failed read gives 0, which `connectionCapFor` turns into a cap of 1 when the ceiling
    // allows it.
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        // If the raise is refused, the old soft limit is still in force and is returned below.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return limitValue(raised.rlim_cur);
    }
    return limitValue(rl.rlim_cur);
}

std::size_t connectionCapFor(std::uint64_t openFiles, std::size_t ceiling) noexcept {
    // Below the reserve one connection is still allowed: the service must
    // answer something, and its run's sockets then fail as they must.
    const std::uint64_t usable = openFiles > kReservedDescriptors ? openFiles - kReservedDescriptors : 0;
    // With 1024 open files, 1024 - 64 leaves 960, and 960 / 4 gives 240 connections, unless the
    // ceiling is lower.
    const std::uint64_t cap = std::max<std::uint64_t>(1, usable / kDescriptorsPerRequest);
    return static_cast<std::size_t>(std::min<std::uint64_t>(cap, ceiling));
}

}  // namespace strovik
