// Proxy pools loaded from a real list file, so that entries carry their line
// numbers as labels, as in the service.
#pragma once

#include "proxy/proxy_list.hpp"

#include <memory>
#include <string>

namespace strovik::test {

// Writes `text` to a temporary list file, loads it, removes the file. A load
// failure fails the calling test.
std::unique_ptr<ProxyPool> proxyPoolFromText(const std::string& text);

}  // namespace strovik::test
