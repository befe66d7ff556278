// The mod list a Forge or NeoForge server (1.13 and later) puts under
// "forgeData" in its status document: either a JSON list of mods or, from
// 1.18 on, the same facts packed into the text "d" with 15 bits per char.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace strovik {

// Mods kept from one reply; Forge itself stops near 60000 bytes of packed
// list, which rarely holds more than a few thousand.
inline constexpr std::size_t kMaxForgeMods = 4096;

struct ForgeMods {
    std::vector<std::string> mods;  // "id@version", or the bare id
    bool truncated = false;         // the server, or kMaxForgeMods, cut the list short
};

// Reads forgeData of any JSON kind; anything but an object gives nothing.
// With a text "d" only the packed form counts: Forge then sends empty lists
// beside it and a "truncated" that says nothing about the packed list.
ForgeMods collectForgeMods(const boost::json::value* forgeData);

// Decodes the packed form from the UTF-8 text of "d". Any malformed part
// (a length or count past the end, a char above 15 bits, bad UTF-8) gives
// no mods at all: a half-read list would misname the mods after the fault.
ForgeMods decodePackedForgeMods(std::string_view packed);

}  // namespace strovik
