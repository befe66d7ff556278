/*
 * Cleans paths by their text alone, without consulting the file system. Both cleaners split at
 * slashes into views of the caller's text, use the list as a stack that ".." pops, and join what
 * is left into a new string. They differ at the edges: how ".." acts on an empty stack, and
 * whether a final slash survives.
 */
#include "platform/paths.hpp"

#include "platform/text.hpp"

#include <vector>

namespace strovik {

std::string cleanRequestPath(std::string_view p) {
    if (p.empty()) return "/";
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= p.size()) {
        auto slash = p.find('/', i);
        std::string_view seg = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    std::string out;
    for (auto seg : parts) {
        out.push_back('/');
        out.append(seg);
    }
    if (out.empty()) out = "/";
    // A trailing slash (or a final "." / ".." that names a directory) is kept.
    bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..") || p == "." || p == "..";
    // "/a/b/.." becomes "/a/"; the root is already a slash and would turn into "//".
    if (trailing && out != "/") out.push_back('/');
    return out;
}

std::string cleanFilePath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The last part sets i to size + 1, which ends the loop.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A kept ".." must not be popped by the next one: "../../a/../b" gives "../../b",
            // while "/../a" gives "/a".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out.append(parts[k]);
    }
    if (out.empty()) out = ".";
    return out;
}

std::string percentEncodePath(std::string_view s) { return percentEncode(s, "!$&'()*+,;=:@/"); }

}  // namespace strovik
