// The status document decoder and the message-of-the-day renderers over
// arbitrary text: the decoded description, the input itself as a legacy
// text, and the input as a component tree of its own.
#include "game/motd.hpp"
#include "game/status_document.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace strovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto status = decodeStatusDocument(text);
    if (status) {
        MotdTexts motd = parseMotd(status->Description);
        std::string html = motdToHTML(motd.legacy);
        if (motd.legacy.empty() != html.empty()) __builtin_trap();
        (void)collectMods(status->ModInfo);
        (void)collectPlugins(status->Plugins);
    }

    // Stripping never grows a text and is one pass: it removes 3 bytes per match.
    std::string plain = stripLegacyCodes(text);
    if (plain.size() > size || (size - plain.size()) % 3 != 0) __builtin_trap();
    (void)motdToHTML(text);

    boost::json::parse_options opts;
    opts.max_depth = kMaxJSONDepth;
    opts.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec, {}, opts);
    if (!ec) {
        MotdTexts motd = parseMotd(&v);
        (void)motdToHTML(motd.legacy);
    }
    return 0;
}
