// Entity tags of the static file route: the tag of a file, and the tag
// lists of If-Match and If-None-Match compared against it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace strovik {

// A strong tag (quoted hex) from what identifies one version of a file's
// bytes: inode, size and modification time in nanoseconds. Files of the
// store are written under a temporary name and renamed into place, never
// rewritten, so new bytes always come with another inode or another time.
std::string fileEntityTag(const struct stat& st);

enum class TagComparison { strong, weak };

// Whether the value of an If-Match or If-None-Match field ("*" or a
// comma-separated list of entity tags) names `tag`, itself a quoted tag
// with or without "W/". Strong comparison never matches a weak tag; weak
// comparison ignores the "W/". A value that is not such a list matches
// nothing. Reads the value in place, whatever its length.
bool entityTagListMatches(std::string_view value, std::string_view tag, TagComparison comparison);

// Whether an If-Range value that is an entity tag names `tag` under strong
// comparison, as If-Range requires.
bool entityTagMatchesStrongly(std::string_view value, std::string_view tag);

}  // namespace strovik
