// The status document decoder and the message-of-the-day renderers over
// arbitrary text: the decoded description, the input itself as a legacy
// text, and the input as a component tree of its own. Every HTML fragment
// must keep to the shapes a page can embed safely, and every rendered text
// to its cap.
#include "game/forge_data.hpp"
#include "game/motd.hpp"
#include "game/status_document.hpp"

#include "motd_html_shape.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace strovik;
using strovik::test::isSafeMotdFragment;

namespace {

void checkHtml(std::string_view legacy, MotdDialect dialect = MotdDialect::java) {
    std::string html = motdToHtml(legacy, dialect);
    // (A text of codes alone renders as nothing.)
    if (legacy.empty() && !html.empty()) __builtin_trap();
    if (html.size() > kMaxMotdHtmlBytes || !isSafeMotdFragment(html)) __builtin_trap();
}

void checkMotd(const boost::json::value* desc) {
    MotdTexts motd = parseMotd(desc);
    if (motd.plain.size() > kMaxMotdFieldBytes || motd.legacy.size() > kMaxMotdFieldBytes) __builtin_trap();
    checkHtml(motd.legacy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto status = decodeStatusDocument(text);
    if (status) {
        checkMotd(status->description);
        (void)collectMods(status->modInfo);
        (void)collectPlugins(status->plugins);
        if (collectForgeMods(status->forgeData).mods.size() > kMaxForgeMods) __builtin_trap();
    }

    // Stripping never grows a text and is one pass: it removes 3 bytes per match.
    std::string plain = stripLegacyCodes(text);
    if (plain.size() > size || (size - plain.size()) % 3 != 0) __builtin_trap();
    checkHtml(text);
    checkHtml(text, MotdDialect::bedrock);
    std::string bedrockPlain = stripMotdCodes(text, MotdDialect::bedrock);
    if (bedrockPlain.size() > plain.size()) __builtin_trap();

    boost::json::parse_options opts;
    opts.max_depth = kMaxJsonDepth;
    opts.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec, {}, opts);
    if (!ec) checkMotd(&v);
    return 0;
}
