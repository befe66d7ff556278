/*
 * Builds a file's entity tag and compares tags with header values. Both matching functions read
 * tags with `takeEntityTag`, which consumes a string view from the front, and both refuse an own
 * tag that is malformed or has text after it.
 */
#include "platform/entity_tags.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace strovik {

namespace {

struct EntityTag {
    bool weak = false;
    std::string_view opaque;  // with its quotes
};

// Excludes controls, space, the quote (0x22) and DEL. The unsigned parameter keeps bytes from 0x80
// up in range.
bool isEtagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7F); }

// Reads one entity tag at the front of `in` and drops it from `in`.
std::optional<EntityTag> takeEntityTag(std::string_view& in) {
    EntityTag t;
    // "W/" is case-sensitive.
    if (in.starts_with("W/")) {
        t.weak = true;
        in.remove_prefix(2);
    }
    // On failure "W/" may already be gone from `in`, so callers must give up rather than read on.
    if (in.empty() || in.front() != '"') return std::nullopt;
    std::size_t i = 1;
    while (i < in.size() && isEtagChar(static_cast<unsigned char>(in[i]))) ++i;
    if (i >= in.size() || in[i] != '"') return std::nullopt;
    t.opaque = in.substr(0, i + 1);
    in.remove_prefix(i + 1);
    return t;
}

bool sameTag(const EntityTag& a, const EntityTag& b, TagComparison comparison) {
    // W/"a" and "a" therefore match under weak comparison only.
    if (comparison == TagComparison::strong && (a.weak || b.weak)) return false;
    return a.opaque == b.opaque;
}

}  // namespace

std::string fileEntityTag(const struct stat& st) {
    // A time of 1 s and 5 ns gives 1000000005, written as 3b9aca05.
    const auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                    static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    return fmt::format("\"{:x}-{:x}-{:x}\"", static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_size), ns);
}

bool entityTagListMatches(std::string_view value, std::string_view tag, TagComparison comparison) {
    std::string_view ownText = tag;
    const auto own = takeEntityTag(ownText);
    if (!own || !ownText.empty()) return false;
    value = trimOws(value);
    // The star counts only as the whole value; inside a list it is no tag and spoils it.
    if (value == "*") return true;
    bool matched = false;
    // Empty elements (",,") are allowed by the list rule; anything else that
    // is not a tag spoils the whole value.
    while (!value.empty()) {
        if (value.front() == ',') {
            value.remove_prefix(1);
            value = trimOws(value);
            continue;
        }
        const auto t = takeEntityTag(value);
        if (!t) return false;
        // No early return: in `"a", x` the bad second element must still undo the match.
        if (sameTag(*t, *own, comparison)) matched = true;
        value = trimOws(value);
        // Two tags without a comma between them are refused.
        if (!value.empty() && value.front() != ',') return false;
    }
    return matched;
}

bool entityTagMatchesStrongly(std::string_view value, std::string_view tag) {
    value = trimOws(value);
    std::string_view ownText = tag;
    const auto own = takeEntityTag(ownText);
    const auto t = takeEntityTag(value);
    // The value must be exactly one tag, so lists and "*" fail.
    return own && ownText.empty() && t && value.empty() && sameTag(*t, *own, TagComparison::strong);
}

}  // namespace strovik
