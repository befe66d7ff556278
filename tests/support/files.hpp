// Files the tests look into: logs, stored icons, configuration.
#pragma once

#include <filesystem>
#include <string>

namespace strovik::test {

// The whole file, bytes as stored; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace strovik::test
