// The shape every MOTD HTML fragment must keep, shared by the renderer's
// tests and its fuzz target, so that both hold the same rule.
#pragma once

#include <cstddef>
#include <string_view>

namespace strovik::test {

inline bool isMotdClassCode(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// The only shapes an MOTD fragment may take: <span class="mc-C ..."> with
// one code character per class and at most a style="color:#rrggbb", </span>,
// <br>, and text whose only markup characters are the five entities. Spans
// never nest and all close.
inline bool isSafeMotdFragment(std::string_view h) {
    bool open = false;
    std::size_t i = 0;
    auto take = [&](std::string_view s) {
        if (h.substr(i, s.size()) != s) return false;
        i += s.size();
        return true;
    };
    while (i < h.size()) {
        if (take("<span class=\"")) {
            if (open) return false;
            // One or more "mc-<code>" separated by single spaces.
            do {
                if (!take("mc-") || i == h.size() || !isMotdClassCode(h[i])) return false;
                ++i;
            } while (take(" "));
            if (!take("\"")) return false;
            if (take(" style=\"color:#")) {
                for (int k = 0; k < 6; ++k, ++i) {
                    if (i == h.size() || std::string_view("0123456789abcdef").find(h[i]) == std::string_view::npos)
                        return false;
                }
                if (!take("\"")) return false;
            }
            if (!take(">")) return false;
            open = true;
        } else if (take("</span>")) {
            if (!open) return false;
            open = false;
        } else if (!take("<br>") && !take("&amp;") && !take("&lt;") && !take("&gt;") && !take("&#34;") &&
                   !take("&#39;")) {
            if (std::string_view("<>\"'&").find(h[i]) != std::string_view::npos) return false;
            ++i;
        }
    }
    return !open;
}

}  // namespace strovik::test
