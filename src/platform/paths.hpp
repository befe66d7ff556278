// Lexical path cleaning, in the two forms the service needs: request paths
// (always rooted, a trailing slash meaningful) and file system paths
// (relative ones stay relative), and the escaping of a path for a link.
#pragma once

#include <string>
#include <string_view>

namespace strovik {

// The cleaned form of a request path: rooted, no empty, "." or ".."
// segments (".." stops at the root), and a trailing slash kept, since it
// tells a directory from a file. "" and "." both give "/".
std::string cleanRequestPath(std::string_view p);

// A file system path cleaned lexically: no "." parts, no doubled
// separators, ".." folded into its parent; a rooted path stays rooted and
// ".." stops at the root, a relative one keeps its leading ".."s. No
// trailing slash; "" gives ".".
std::string cleanFilePath(std::string_view p);

// What may stand in a path as it is stays; one decoding gives the text back.
std::string percentEncodePath(std::string_view s);

}  // namespace strovik
