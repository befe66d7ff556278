#include "files.hpp"

#include <fstream>
#include <sstream>

namespace strovik::test {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Through the stream, not an iterator over its buffer: a file that
    // fails mid-read (/proc/<pid>/stat of a process that just ended) then
    // reads as what was there, instead of throwing out of the caller.
    std::ostringstream out;
    if (in) out << in.rdbuf();
    return out.str();
}

}  // namespace strovik::test
