/*
 * Checks the path from a server's status description to displayable text. JSON goes through
 * parseJson and parseMotd, which yields a plain text and a legacy text with section-sign codes,
 * and motdToHtml turns the legacy text into markup. Other tests call the strip, colour and flatten
 * steps alone, so a broken step shows up nearer its cause. Tables of inputs and expected outputs
 * drive the larger tests, and SCOPED_TRACE puts the row's name into a failure. Size limits come
 * from named constants, so the inputs built around them move when a limit changes. The tests share
 * no mutable state and do not depend on their order.
 */
#include "game/motd.hpp"
#include "motd_html_shape.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace strovik {
namespace {

namespace json = boost::json;
using test::isSafeMotdFragment;

// Status documents may carry invalid UTF-8, which the reader lets through.
json::value parseJson(std::string_view text) {
    json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    // Malformed JSON makes parse throw, which fails the running test rather than passing an empty
    // value on. The library's default nesting limit of 32 still applies, so a deeper tree needs
    // its own options.
    return json::parse(text, {}, opts);
}

// The codes removed are 0-9, a-f, k-o and r in either case; a sign before anything else stays,
// together with that character. Output is not scanned again: in "§§aa" the first sign is kept
// because a sign is no code, the following "§a" is removed, and the "§a" left over from the outer
// characters remains.
TEST(Motd, StripLegacyCodesIsOnePassOverCodePoints) {
    struct Case {
        const char* name;
        // The section sign is the two bytes C2 A7, so a match must take both: a lone A7 is kept,
        // and in "\xC2§ab" the stray C2 must not pair with the sign's own C2. Literals are split
        // after a hex escape because the escape would otherwise swallow a following hex digit such
        // as "a".
        std::string in, out;
    } cases[] = {
        {"colour and style", "§aHello §lWorld", "Hello World"},
        {"one pass: the sign after a sign is text", "§§aa", "§a"},
        {"code outside the pattern stays", "§z", "§z"},
        {"upper-case codes match", "§C§K§R§F", ""},
        {"every listed code", "§0§9§a§f§k§o§r§A§F§K§O§Rx", "x"},
        {"letters between the ranges stay", "§g§j§p§q§s", "§g§j§p§q§s"},
        {"section sign last", "abc§", "abc§"},
        {"section sign before a line feed", "§\nx", "§\nx"},
        {"non-ASCII code character stays", "§éx", "§éx"},
        {"bare A7 byte is no section sign", "\xA7" "a", "\xA7" "a"},
        {"invalid bytes around a match are kept", "\xff§a\xfe", "\xff\xfe"},
        {"invalid lead byte before a sign", "\xC2§ab", "\xC2" "b"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stripLegacyCodes(c.in), c.out);
    }
}

// Lookup ignores letter case and folds beyond ASCII, as the Kelvin sign row shows. Each of the
// sixteen names has its own code, 0-9 then a-f.
TEST(Motd, ColorNameToCode) {
    struct Case {
        const char* name;
        char code;
    } hits[] = {
        {"black", '0'},     {"dark_blue", '1'}, {"dark_green", '2'},    {"dark_aqua", '3'},
        {"dark_red", '4'},  {"dark_purple", '5'}, {"gold", '6'},        {"gray", '7'},
        {"dark_gray", '8'}, {"blue", '9'},      {"green", 'a'},         {"aqua", 'b'},
        {"red", 'c'},       {"light_purple", 'd'}, {"yellow", 'e'},     {"white", 'f'},
        {"RED", 'c'},       {"Dark_Blue", '1'}, {"blac\u212A", '0'},  // Kelvin sign lower-cases to k
    };
    for (const auto& c : hits) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(colorNameToCode(c.name), c.code);
    }
    // Only a whole name matches: there is no trimming, no prefix match and no alternative
    // spelling. "reset" and "#FF5555" miss here as well, although parseMotd gives both a meaning
    // as component colours, so that handling cannot rely on this lookup.
    for (const char* miss : {"", "reset", "#FF5555", "orange", "bold", "grey", " red", "red ", "light_purple_x"}) {
        SCOPED_TRACE(miss);
        EXPECT_EQ(colorNameToCode(miss), std::nullopt);
    }
}

// Codes only change the current format; a span opens when text follows, and runs with equal format
// share one. Thus "§a§zx§qy" is a single span, and the last code in "§a§lx§c" leaves no trace.
// Unlike stripping, rendering consumes whatever character follows a sign, even a line feed or
// another sign, and keeps only a sign that ends the input. Each undecodable byte becomes one
// U+FFFD.
TEST(Motd, HTMLSpansLineBreaksAndEscapes) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"empty", "", ""},
        {"a style adds to the colour", "§aHello §lWorld",
         "<span class=\"mc-a\">Hello </span><span class=\"mc-a mc-l\">World</span>"},
        {"unknown codes change nothing", "§a§zx§qy", "<span class=\"mc-a\">xy</span>"},
        {"upper-case codes", "§Cx§Ly", "<span class=\"mc-c\">x</span><span class=\"mc-c mc-l\">y</span>"},
        {"reset without a span writes nothing", "§rx§R", "x"},
        {"reset closes the span", "§ax§ry", "<span class=\"mc-a\">x</span>y"},
        {"upper-case reset closes too", "§ax§Ry", "<span class=\"mc-a\">x</span>y"},
        {"codes without text open nothing", "§a§lx§c", "<span class=\"mc-a mc-l\">x</span>"},
        {"section sign last", "ab§", "ab§"},
        {"a line feed after a section sign is its code", "§\nx", "x"},
        {"section sign as the code", "§§a", "a"},
        {"line feed", "a\nb", "a<br>b"},
        {"carriage return kept", "a\r\nb", "a\r<br>b"},
        {"five escapes", "<b>&'\"", "&lt;b&gt;&amp;&#39;&#34;"},
        {"undecodable byte", "a\xff" "b", "a\uFFFD" "b"},
        {"undecodable bytes each count", "\xE0\x80", "\uFFFD\uFFFD"},
        {"undecodable code character", "§\xff" "x", "x"},
        {"multi-byte text untouched", "é→😀", "é→😀"},
        {"marker text", "<invalid motd>", "&lt;invalid motd&gt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(motdToHtml(c.in), c.out);
    }
}


TEST(Motd, HTMLCodeCharactersNeverReachTheMarkup) {
    // Only the game's own codes make classes; any other character after a
    // section sign is taken with it and changes nothing.
    struct Case {
        const char* name;
        // The NUL row passes an explicit length of 4 (C2, A7, 00, x), since building the string
        // from the literal alone would stop at the NUL.
        std::string in, out;
    } cases[] = {
        {"double quote", "§\"x", "x"},
        {"script after a quote", "§\"><script>alert(1)</script>", "&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"less-than inside a span", "§a§<x", "<span class=\"mc-a\">x</span>"},
        {"NUL", std::string("\xC2\xA7\0x", 4), "x"},
        {"section sign last after markup", "<a>&§", "&lt;a&gt;&amp;§"},
        {"quote code last", "x§\"", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string html = motdToHtml(c.in);
        EXPECT_EQ(html, c.out);
        EXPECT_TRUE(isSafeMotdFragment(html)) << html;
    }
    // The list leaves out r, which clears the format and so opens no span.
    for (char code : std::string_view("0123456789abcdefklmnoABCDEFKLMNO")) {
        SCOPED_TRACE(code);
        // Setting bit 0x20 lower-cases a letter, C (0x43) to c (0x63), and leaves digits alone
        // because 0x30-0x39 already have it. The class name is lower case whichever case the code
        // had.
        const char lower = static_cast<char>(code | 0x20);
        EXPECT_EQ(motdToHtml(std::string("§") + code + "t"), std::string("<span class=\"mc-") + lower + "\">t</span>");
    }
}

// Repeats a multi-byte character, which the count constructor of std::string cannot do because it
// repeats a single byte. A count of zero gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out.append(s);
    return out;
}

// The component count includes the root, so kMaxMotdComponents - 1 children just fit. Null
// children count, and so do those of an "extra" list later replaced by "Extra". Text is measured
// after mending: each 0xff grows to a three-byte U+FFFD, so a third of the limit plus one byte is
// already too much.
TEST(Motd, ComponentTreesPastTheBoundsReadAsInvalid) {
    const std::string invalid(kInvalidMotd);
    // The row that adds up texts relies on an even limit: two halves fill it exactly, and the
    // single "c" then goes one byte over.
    const std::size_t half = kMaxMotdTextBytes / 2;
    // Builds a JSON array of n copies of an element, with commas only between them, as JSON allows
    // no trailing comma.
    auto list = [](std::string_view element, std::size_t n) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) s += ",";
            s += element;
        }
        return s + "]";
    };
    struct Case {
        const char* name;
        std::string json;
        bool valid;
    } cases[] = {
        {"children up to the bound", R"({"extra":)" + list(R"("")", kMaxMotdComponents - 1) + "}", true},
        {"one child too many", R"({"extra":)" + list(R"("")", kMaxMotdComponents) + "}", false},
        {"null children count", R"({"extra":)" + list("null", kMaxMotdComponents) + "}", false},
        {"nested children count",
         R"({"extra":[{"extra":)" + list("{}", kMaxMotdComponents / 2) + R"(},{"extra":)" +
             list("{}", kMaxMotdComponents / 2) + "}]}",
         false},
        {"replaced lists count", R"({"extra":)" + list("null", kMaxMotdComponents / 2 + 1) + R"(,"Extra":)" +
                                     list("null", kMaxMotdComponents / 2) + "}",
         false},
        {"text up to the bound", R"({"text":")" + std::string(kMaxMotdTextBytes, 'a') + R"("})", true},
        {"text one byte over", R"({"text":")" + std::string(kMaxMotdTextBytes + 1, 'a') + R"("})", false},
        {"texts add up across the tree",
         R"({"text":")" + std::string(half, 'a') + R"(","extra":[")" + std::string(half, 'b') + R"(",{"text":"c"}]})",
         false},
        {"mended text counts as mended", "{\"text\":\"" + std::string(kMaxMotdTextBytes / 3 + 1, '\xff') + "\"}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::value v = parseJson(c.json);
        MotdTexts t = parseMotd(&v);
        // Going over a limit replaces both texts with the marker; no partial text comes out.
        // Comparing two booleans lets one line check accepted and refused rows alike.
        EXPECT_EQ(t.legacy == invalid, !c.valid);
        EXPECT_EQ(t.plain == invalid, !c.valid);
    }
}

TEST(Motd, RenderedTextsAreCutWhole) {
    const std::size_t cap = kMaxMotdFieldBytes;
    // A huge string description: each text stops at its cap.
    {
        // Four MiB in a bare string is shortened, not refused as an oversized component tree would
        // be.
        json::value v(json::string(std::string(4 << 20, '<')));
        MotdTexts t = parseMotd(&v);
        EXPECT_EQ(t.plain, std::string(cap, '<'));
        EXPECT_EQ(t.legacy, std::string(cap, '<'));
        std::string html = motdToHtml(t.legacy);
        EXPECT_LE(html.size(), kMaxMotdHtmlBytes);
        EXPECT_TRUE(isSafeMotdFragment(html));
    }
    // Cuts fall on code-point boundaries, and never between a section sign
    // and its code character.
    struct Case {
        const char* name;
        std::string in;
        // Plain text is stripped before it is cut, so its size does not follow from the legacy
        // size. With cap - 1 letters before "§cx", the two-byte sign no longer fits and legacy
        // stops at cap - 1, while plain loses the code, gains the x and reaches cap. With cap - 2
        // letters the sign alone would fit, but it is dropped along with its code. The first two
        // rows rely on a cap divisible by four.
        std::size_t plainSize, legacySize;
    } cases[] = {
        {"two-byte characters", "a" + repeat("é", cap), cap - 1, cap - 1},
        {"four-byte characters", "ab" + repeat("😀", cap / 4 + 1), cap - 2, cap - 2},
        {"code cut in half", std::string(cap - 1, 'a') + "§cx", cap - 1 + 1, cap - 1},
        {"code after the sign cut", std::string(cap - 2, 'a') + "§cx", cap - 2 + 1, cap - 2},
        {"code just fits", std::string(cap - 3, 'a') + "§cx", cap - 3 + 1, cap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::value v(json::string(c.in));
        MotdTexts t = parseMotd(&v);
        EXPECT_EQ(t.plain.size(), c.plainSize);
        EXPECT_EQ(t.legacy.size(), c.legacySize);
        // These inputs are valid UTF-8, so nothing is mended and both results must be exact
        // prefixes: legacy of the input, plain of the fully stripped input.
        EXPECT_EQ(t.legacy, c.in.substr(0, c.legacySize));
        EXPECT_EQ(t.plain, stripLegacyCodes(c.in).substr(0, c.plainSize));
    }
}

// An entity, a <br>, a multi-byte character or an opening tag goes in whole or not at all, and
// room for the closing tag must be kept while a span is open. In the span row each letter costs 27
// bytes, 19 to open, 1 of text and 7 to close, so cap / 40 repeats of two letters come to about
// 1.35 times the cap.
TEST(Motd, HTMLIsCutBetweenWholePiecesWithItsSpanClosed) {
    const std::size_t cap = kMaxMotdHtmlBytes;
    struct Case {
        const char* name;
        std::string in;
        std::string_view ending;
    } cases[] = {
        {"entities", std::string(cap, '<'), "&lt;"},
        {"entities after an odd start", "ab" + std::string(cap, '\''), "&#39;"},
        {"inside a span", "§a" + std::string(cap, '&'), "&amp;</span>"},
        {"span after span", repeat("§ax§bx", cap / 40), "x</span>"},
        {"line breaks", repeat("\n", cap), "<br>"},
        {"multi-byte text", repeat("€", cap), "€"},
        {"plain text", std::string(cap + 10, 'a'), "aaaa"},
        {"plain text inside a span", "§a" + std::string(cap, 'a'), "aaaa</span>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string html = motdToHtml(c.in);
        EXPECT_LE(html.size(), cap);
        // The lower bound catches output cut far too early. The 64 bytes of slack leave room for a
        // piece that did not fit, such as a whole 27-byte span.
        EXPECT_GT(html.size(), cap - 64);
        EXPECT_TRUE(html.ends_with(c.ending)) << html.substr(html.size() - 40);
        EXPECT_TRUE(isSafeMotdFragment(html));
    }
    // One-byte pieces fill the cap exactly, the span's close included.
    EXPECT_EQ(motdToHtml(std::string(cap + 10, 'a')), std::string(cap, 'a'));
    // The opening tag takes 19 bytes and the closing one 7, leaving cap - 26 letters.
    EXPECT_EQ(motdToHtml("§a" + std::string(cap, 'a')).size(), cap);
    EXPECT_EQ(motdToHtml("<" + std::string(cap, 'a')), "&lt;" + std::string(cap - 4, 'a'));
}

// The two markers differ in cause: a number, boolean, null or absent description is unknown, while
// an empty list or a wrong kind of text, colour, extra or child is invalid for the whole tree.
// Wrongly typed style flags are merely ignored. Keys match in any letter case and a later one
// replaces an earlier one, yet a bad value in a replaced list still counts.
TEST(Motd, ParseMotdOfDescriptions) {
    const std::string invalid(kInvalidMotd), unknown(kUnknownMotd);
    struct Case {
        const char* name;
        std::string json;
        // Plain text is stripped component by component, so "§" followed by a child "ax" stays
        // "§ax" even though the joined legacy text reads as a code. A component with empty text
        // writes no code but still hands its colour down, which gives "§9D" in the colour tree.
        std::string plain, legacy;
    } cases[] = {
        {"string", R"("§aHello §lWorld")", "Hello World", "§aHello §lWorld"},
        {"colour tree",
         R"({"text":"A","color":"RED","extra":[{"text":"B"},{"text":"C","color":"gold"},)"
         R"({"text":"","color":"blue","extra":[{"text":"D"}]}]})",
         "ABCD", "§cA§cB§6C§9D"},
        {"codes inside texts strip per component", R"({"text":"§","extra":[{"text":"ax"}]})", "§ax", "§ax"},
        {"colours outside the table", R"({"extra":[{"text":"a","color":"reset"},{"text":"b","color":"orange"},)"
                                      R"({"text":"c","color":"#FF555"}]})",
         "abc", "abc"},
        {"only translate", R"({"translate":"multiplayer.status"})", "", ""},
        {"keys in any letter case", R"({"TEXT":"a","Color":"Red","EXTRA":[{"tExT":"b"}]})", "ab", "§ca§cb"},
        {"exact key after a folded one", R"({"TEXT":"b","text":"a"})", "a", "a"},
        {"nulls leave fields empty", R"({"text":null,"color":null,"extra":null,"bold":null})", "", ""},
        {"null child is an empty component", R"({"text":"a","extra":[null,{"text":"b"}]})", "ab", "ab"},
        {"bare string child inherits the colour",
         R"({"text":"A","color":"red","extra":["B",{"text":"C","color":"blue","extra":["D"]}]})", "ABCD",
         "§cA§cB§9C§9D"},
        {"bare string child keeps its codes", R"({"extra":["§ax"]})", "x", "§ax"},
        {"flag given as a string is ignored", R"({"text":"x","bold":"true"})", "x", "x"},
        {"flags of other kinds are ignored", R"({"text":"x","italic":1,"underlined":{},"strikethrough":[],)"
                                             R"("obfuscated":"no"})",
         "x", "x"},
        {"boolean flags", R"({"text":"x","bold":true,"italic":false})", "x", "§lx"},
        {"text not a string", R"({"text":5})", invalid, invalid},
        {"colour not a string", R"({"text":"a","color":[]})", invalid, invalid},
        {"extra not a list", R"({"extra":"x"})", invalid, invalid},
        {"extra element a number", R"({"extra":[5]})", invalid, invalid},
        {"extra element a boolean", R"({"extra":[true]})", invalid, invalid},
        {"extra element a list", R"({"extra":[[]]})", invalid, invalid},
        {"wrong kind deep in the tree", R"({"extra":[{"extra":[{"text":{}}]}]})", invalid, invalid},
        {"wrong kind in a replaced extra", R"({"extra":[{"text":1}],"Extra":[]})", invalid, invalid},
        {"list", R"(["a",{"text":"b","color":"red"}])", "ab", "a§cb"},
        {"empty list", "[]", invalid, invalid},
        {"list of a number", "[5]", invalid, invalid},
        {"number", "5", unknown, unknown},
        {"boolean", "true", unknown, unknown},
        {"null", "null", unknown, unknown},
        {"invalid UTF-8 in a string", "\"a\xff" "b\"", "a\uFFFD" "b", "a\uFFFD" "b"},
        {"invalid UTF-8 in a component", "{\"text\":\"\xC2§a\"}", "\uFFFD", "\uFFFD§a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::value v = parseJson(c.json);
        MotdTexts t = parseMotd(&v);
        EXPECT_EQ(t.plain, c.plain);
        EXPECT_EQ(t.legacy, c.legacy);
    }
    // A null pointer stands for a description that is absent, and gives the same marker as a JSON
    // null.
    MotdTexts absent = parseMotd(nullptr);
    EXPECT_EQ(absent.plain, unknown);
    EXPECT_EQ(absent.legacy, unknown);
}

// Each row: the description as JSON (a string for legacy text), then the
// three texts a record carries.
TEST(Motd, FormattingAsTheGameAppliesIt) {
    struct Case {
        const char* name;
        std::string json;
        std::string plain, legacy, html;
    } cases[] = {
        {"children inherit colour and styles",
         R"({"text":"A","color":"red","bold":true,"extra":[{"text":"B"},{"text":"C","italic":true}]})", "ABC",
         "§c§lA§c§lB§c§l§oC", R"(<span class="mc-c mc-l">AB</span><span class="mc-c mc-l mc-o">C</span>)"},
        {"a child turns a style off", R"({"text":"A","bold":true,"extra":[{"text":"B","bold":false},{"text":"C"}]})",
         "ABC", "§lA§rB§lC", R"(<span class="mc-l">A</span>B<span class="mc-l">C</span>)"},
        {"style off under a colour",
         R"({"text":"A","color":"gold","underlined":true,"extra":[{"text":"B","underlined":false}]})", "AB",
         "§6§nA§6B", R"(<span class="mc-6 mc-n">A</span><span class="mc-6">B</span>)"},
        {"reset clears the colour", R"({"text":"A","color":"red","extra":[{"text":"B","color":"reset"},"C"]})", "ABC",
         "§cA§rB§cC", R"(<span class="mc-c">A</span>B<span class="mc-c">C</span>)"},
        {"a sibling does not inherit", R"({"extra":[{"text":"A","color":"gold"},{"text":"B"}]})", "AB", "§6A§rB",
         R"(<span class="mc-6">A</span>B)"},
        {"hexadecimal colour in a component", R"({"text":"A","color":"#FF55aa","strikethrough":true})", "A",
         "§x§f§f§5§5§a§a§mA", R"(<span class="mc-x mc-m" style="color:#ff55aa">A</span>)"},
        {"invalid hexadecimal colours are ignored",
         R"({"text":"A","color":"blue","extra":[{"text":"B","color":"#GG0000"},{"text":"C","color":"#12345"}]})",
         "ABC", "§9A§9B§9C", R"(<span class="mc-9">ABC</span>)"},
        {"hexadecimal colour in legacy text", R"("§x§F§F§5§5§5§5Hi §lthere")", "§xHi there",
         "§x§F§F§5§5§5§5Hi §lthere",
         R"(<span class="mc-x" style="color:#ff5555">Hi </span><span class="mc-x mc-l" style="color:#ff5555">there</span>)"},
        {"short hexadecimal form is no colour", R"("§x§f§fA")", "§xA", "§x§f§fA", R"(<span class="mc-f">A</span>)"},
        {"a colour code resets the styles", R"("§l§oA§cB§nC§rD")", "ABCD", "§l§oA§cB§nC§rD",
         R"(<span class="mc-l mc-o">A</span><span class="mc-c">B</span><span class="mc-c mc-n">C</span>D)"},
        {"strikethrough and underline are styles", R"("§mA§nB")", "AB", "§mA§nB",
         R"(<span class="mc-m">A</span><span class="mc-m mc-n">B</span>)"},
        {"list description", R"([{"text":"A","color":"green"},"B",{"text":"C","bold":true}])", "ABC",
         "§aA§aB§a§lC", R"(<span class="mc-a">AB</span><span class="mc-a mc-l">C</span>)"},
        {"list description headed by a string", R"(["A",{"text":"B","obfuscated":true}])", "AB", "A§kB",
         R"(A<span class="mc-k">B</span>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::value v = parseJson(c.json);
        MotdTexts t = parseMotd(&v);
        EXPECT_EQ(t.plain, c.plain);
        EXPECT_EQ(t.legacy, c.legacy);
        // Rendering starts from the legacy text, so this also shows that the codes written by
        // parseMotd read back as the intended format. Repeated codes merge here: "§c§lA§c§lB"
        // becomes one span.
        EXPECT_EQ(motdToHtml(t.legacy), c.html);
    }
}

// The dialect decides what a letter means: here m and n are colours, so "§lA§mB" drops the bold at
// B, where Java's table would add strikethrough. Codes outside the table stay in the plain text
// but vanish from the markup.
TEST(Motd, BedrockCodeTable) {
    struct Case {
        const char* name;
        std::string in, plain, html;
    } cases[] = {
        {"its own colours", "§gA§hB§vC", "ABC",
         R"(<span class="mc-g">A</span><span class="mc-h">B</span><span class="mc-v">C</span>)"},
        {"m and n are colours", "§lA§mB§nC", "ABC",
         R"(<span class="mc-l">A</span><span class="mc-m">B</span><span class="mc-n">C</span>)"},
        {"styles add to a colour", "§q§l§oA§rB", "AB", R"(<span class="mc-q mc-l mc-o">A</span>B)"},
        {"no hexadecimal form", "§x§f§fA", "§xA", R"(<span class="mc-f">A</span>)"},
        {"letters past v are no codes", "§wA§zB", "§wA§zB", "AB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stripMotdCodes(c.in, MotdDialect::bedrock), c.plain);
        EXPECT_EQ(motdToHtml(c.in, MotdDialect::bedrock), c.html);
    }
    // Java's table keeps its reading of the same text.
    EXPECT_EQ(stripLegacyCodes("§gA§mB"), "§gAB");
}

TEST(Motd, DeepTreesFlattenInPreOrder) {
    // A chain 60 levels deep, each level "x<i>" with one child, red at the top only.
    std::string text = "{\"color\":\"red\",\"text\":\"0\"";
    // Starts with the brace of the innermost object; each level then adds the end of a list and of
    // the object around it, so the closers come out in nesting order.
    std::string close = "}";
    for (int i = 1; i < 60; ++i) {
        text += ",\"extra\":[{\"text\":\"" + std::to_string(i) + "\"";
        close += "]}";
    }
    text += close;
    json::parse_options opts;
    // Sixty objects with 59 lists between them nest 119 deep, which the default limit would
    // refuse.
    opts.max_depth = 200;
    json::value v = json::parse(text, {}, opts);
    MotdTexts t = parseMotd(&v);
    std::string plain, legacy;
    for (int i = 0; i < 60; ++i) {
        plain += std::to_string(i);
        // The colour set at the top is written again before each descendant's text, not just once.
        legacy += "§c" + std::to_string(i);
    }
    EXPECT_EQ(t.plain, plain);
    EXPECT_EQ(t.legacy, legacy);
}

// Builds the tree by hand to test flattening without the JSON reader. Children are filled in
// before push_back, which copies them; later changes to leaf or mid would not reach the root.
TEST(Motd, FlattenHandsTheColourDownThroughEmptyTexts) {
    ChatComponent leaf;
    leaf.text = "D";
    ChatComponent mid;
    mid.color = "blue";
    mid.extra.push_back(leaf);
    ChatComponent root;
    root.extra.push_back(mid);
    ChatComponent plainLeaf;
    plainLeaf.text = "E";
    root.extra.push_back(plainLeaf);
    MotdTexts t = flattenChatComponent(root);
    // The middle component has no text and so writes no code of its own, but D still takes its
    // blue. E hangs from the colourless root, so §r must end the blue first.
    EXPECT_EQ(t.legacy, "§9D§rE");
    EXPECT_EQ(t.plain, "DE");
}

}  // namespace
}  // namespace strovik
