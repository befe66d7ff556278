#include "files.hpp"

#include <fstream>
#include <iterator>

namespace strovik::test {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace strovik::test
