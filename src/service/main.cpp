// strovik: reports the status of Minecraft servers over HTTP.
#include "service/startup.hpp"

#ifdef STROVIK_WITH_MIMALLOC
#include <mimalloc.h>

#include <cstdlib>
#endif

int main(int argc, char** argv) {
#ifdef STROVIK_WITH_MIMALLOC
    // Memory a finished run gave back is kept for the next runs a while
    // before it returns to the system: given back after mimalloc's default
    // 25 ms, a burst of runs pays for the madvise, its TLB flush and the
    // page faults of taking it again. MIMALLOC_DECOMMIT_DELAY still rules
    // (mimalloc has read its settings before main: a default is too late).
    if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) mi_option_set(mi_option_decommit_delay, 5000);
#endif
    return strovik::runService(argc, argv, STROVIK_VERSION);
}
