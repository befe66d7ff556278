// GS4 query replies: the handshake's challenge token and the full stat,
// each read with the session id taken from the input's own header so that
// the parsers get past it; the plugins text split as the run splits it.
#include "game/gs4_query.hpp"
#include "game/mc_query.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace strovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> reply(data, size < kGs4MaxDatagram ? size : kGs4MaxDatagram);
    std::uint32_t session = 0;
    for (std::size_t i = 1; i < 5 && i < reply.size(); ++i) session = session << 8 | reply[i];

    (void)parseGs4Handshake(reply, session);
    auto stat = parseGs4FullStat(reply, session);
    if (stat) {
        if (stat->players.size() > kGs4MaxPlayers) __builtin_trap();
        for (const auto& p : stat->players)
            if (p.size() > kGs4MaxNameBytes) __builtin_trap();
        if (stat->map.size() > kGs4MaxFieldBytes || stat->gameType.size() > kGs4MaxFieldBytes) __builtin_trap();
        QueryResult r;
        applyGs4Stat(r, *stat);
        if (r.plugins.size() > kGs4MaxPlugins) __builtin_trap();
    }
    return 0;
}
