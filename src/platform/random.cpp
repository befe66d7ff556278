#include "platform/random.hpp"

#include <sodium.h>

namespace strovik {

bool initRandomSource() noexcept {
    // sodium_init is itself safe to call again, but each call takes its lock;
    // the static answers every later caller without it.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace strovik
