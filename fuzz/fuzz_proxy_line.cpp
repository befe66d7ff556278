// The proxy list text: any bytes give entries in line order whose dial
// address splits back into the same host and port, and whose user name never
// holds a colon.
#include "proxy/proxy_list.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::int64_t lastLine = 0;
    for (const auto& e : strovik::parseProxyList(text)) {
        if (e.line <= lastLine) std::abort();
        lastLine = e.line;
        if (e.username.find(':') != std::string::npos) std::abort();
        if (e.username.empty() && !e.password.empty()) std::abort();
        auto back = strovik::splitHostPortStrict(strovik::proxyKey(e));
        if (!back || back->host != e.host || back->port != e.port) std::abort();
        if (strovik::proxyDisplayId(0, &e) != std::to_string(e.line)) std::abort();
    }
    // A single line as the parser sees it, untrimmed.
    (void)strovik::parseProxyLine(text);
    return 0;
}
