// The status document decoder and the message-of-the-day renderers over
// arbitrary text: the decoded description, the input itself as a legacy
// text, and the input as a component tree of its own. Every HTML fragment
// must keep to the shapes a page can embed safely, and every rendered text
// to its cap.
#include "game/forge_data.hpp"
#include "game/motd.hpp"
#include "game/status_document.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace strovik;

namespace {

bool isClassCode(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// The only shapes an MOTD fragment may take: <span class="mc-C ..."> with
// one code character per class and at most a style="color:#rrggbb", </span>,
// <br>, and text whose only markup characters are the five entities. Spans
// never nest and all close.

bool isSafeFragment(std::string_view h) {
    bool open = false;
    std::size_t i = 0;
    auto take = [&](std::string_view s) {
        if (h.substr(i, s.size()) != s) return false;
        i += s.size();
        return true;
    };
    while (i < h.size()) {
        if (take("<span class=\"")) {
            if (open) return false;
            // One or more "mc-<code>" separated by single spaces.
            do {
                if (!take("mc-") || i == h.size() || !isClassCode(h[i])) return false;
                ++i;
            } while (take(" "));
            if (!take("\"")) return false;
            if (take(" style=\"color:#")) {
                for (int k = 0; k < 6; ++k, ++i) {
                    if (i == h.size() || std::string_view("0123456789abcdef").find(h[i]) == std::string_view::npos)
                        return false;
                }
                if (!take("\"")) return false;
            }
            if (!take(">")) return false;
            open = true;
        } else if (take("</span>")) {
            if (!open) return false;
            open = false;
        } else if (!take("<br>") && !take("&amp;") && !take("&lt;") && !take("&gt;") && !take("&#34;") &&
                   !take("&#39;")) {
            if (std::string_view("<>\"'&").find(h[i]) != std::string_view::npos) return false;
            ++i;
        }
    }
    return !open;
}

void checkHtml(std::string_view legacy, MotdDialect dialect = MotdDialect::java) {
    std::string html = motdToHtml(legacy, dialect);
    // (A text of codes alone renders as nothing.)
    if (legacy.empty() && !html.empty()) __builtin_trap();
    if (html.size() > kMaxMotdHtmlBytes || !isSafeFragment(html)) __builtin_trap();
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
