// Entity tag lists of If-Match, If-None-Match and If-Range: the first line is
// our own tag, the rest the field value. Any bytes give an answer, and the
// answers agree with each other.
#include "platform/entity_tags.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace strovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto nl = in.find('\n');
    const std::string_view tag = in.substr(0, nl);
    const std::string_view value = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    const bool weak = entityTagListMatches(value, tag, TagComparison::weak);
    const bool strong = entityTagListMatches(value, tag, TagComparison::strong);
    const bool single = entityTagMatchesStrongly(value, tag);
    // A strong match is also a weak one; a single If-Range tag that matches
    // is a one-element list that matches.
    if (strong && !weak) __builtin_trap();
    if (single && !strong) __builtin_trap();
    // A tag of our own that "*" matches (so a well-formed one) matches itself.
    if (entityTagListMatches("*", tag, TagComparison::weak) && !entityTagListMatches(tag, tag, TagComparison::weak))
        __builtin_trap();
    return 0;
}
