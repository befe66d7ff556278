#include "game/motd.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace strovik {
namespace {

namespace json = boost::json;

// Status documents may carry invalid UTF-8, which the reader lets through.
json::value parseJSON(std::string_view text) {
    json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    return json::parse(text, {}, opts);
}

TEST(Motd, StripLegacyCodesIsOnePassOverCodePoints) {
    struct Case {
        const char* name;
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
    for (const char* miss : {"", "reset", "#FF5555", "orange", "bold", "grey", " red", "red ", "light_purple_x"}) {
        SCOPED_TRACE(miss);
        EXPECT_EQ(colorNameToCode(miss), std::nullopt);
    }
}

TEST(Motd, HTMLSpansLineBreaksAndEscapes) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"empty", "", ""},
        {"two spans", "§aHello §lWorld", "<span class=\"mc-a\">Hello </span><span class=\"mc-l\">World</span>"},
        {"any character opens a span", "§z", "<span class=\"mc-z\"></span>"},
        {"code keeps its case", "§Cx", "<span class=\"mc-C\">x</span>"},
        {"reset without a span writes nothing", "§rx§R", "x"},
        {"reset closes the span", "§ax§ry", "<span class=\"mc-a\">x</span>y"},
        {"upper-case reset closes too", "§ax§Ry", "<span class=\"mc-a\">x</span>y"},
        {"spans never nest", "§a§lx", "<span class=\"mc-a\"></span><span class=\"mc-l\">x</span>"},
        {"section sign last", "ab§", "ab§"},
        {"section sign before a line feed", "§\nx", "<span class=\"mc-\n\">x</span>"},
        {"section sign as the code", "§§a", "<span class=\"mc-§\">a</span>"},
        {"line feed", "a\nb", "a<br>b"},
        {"carriage return kept", "a\r\nb", "a\r<br>b"},
        {"five escapes", "<b>&'\"", "&lt;b&gt;&amp;&#39;&#34;"},
        {"undecodable byte", "a\xff" "b", "a\uFFFD" "b"},
        {"undecodable bytes each count", "\xE0\x80", "\uFFFD\uFFFD"},
        {"undecodable code character", "§\xff" "x", "<span class=\"mc-\uFFFD\">x</span>"},
        {"multi-byte text untouched", "é→😀", "é→😀"},
        {"marker text", "<invalid motd>", "&lt;invalid motd&gt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(motdToHTML(c.in), c.out);
    }
}

TEST(Motd, ParseMotdOfDescriptions) {
    const std::string invalid(kInvalidMotd), unknown(kUnknownMotd);
    struct Case {
        const char* name;
        std::string json;
        std::string plain, legacy;
    } cases[] = {
        {"string", R"("§aHello §lWorld")", "Hello World", "§aHello §lWorld"},
        {"colour tree",
         R"({"text":"A","color":"RED","extra":[{"text":"B"},{"text":"C","color":"gold"},)"
         R"({"text":"","color":"blue","extra":[{"text":"D"}]}]})",
         "ABCD", "§cA§cB§6C§9D"},
        {"codes inside texts strip per component", R"({"text":"§","extra":[{"text":"ax"}]})", "§ax", "§ax"},
        {"colours outside the table", R"({"extra":[{"text":"a","color":"reset"},{"text":"b","color":"#FF5555"},)"
                                      R"({"text":"c","color":"orange"}]})",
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
        {"boolean flags produce nothing", R"({"text":"x","bold":true,"italic":false})", "x", "x"},
        {"text not a string", R"({"text":5})", invalid, invalid},
        {"colour not a string", R"({"text":"a","color":[]})", invalid, invalid},
        {"extra not a list", R"({"extra":"x"})", invalid, invalid},
        {"extra element a number", R"({"extra":[5]})", invalid, invalid},
        {"extra element a boolean", R"({"extra":[true]})", invalid, invalid},
        {"extra element a list", R"({"extra":[[]]})", invalid, invalid},
        {"wrong kind deep in the tree", R"({"extra":[{"extra":[{"text":{}}]}]})", invalid, invalid},
        {"wrong kind in a replaced extra", R"({"extra":[{"text":1}],"Extra":[]})", invalid, invalid},
        {"list", R"(["a"])", unknown, unknown},
        {"number", "5", unknown, unknown},
        {"boolean", "true", unknown, unknown},
        {"null", "null", unknown, unknown},
        {"invalid UTF-8 in a string", "\"a\xff" "b\"", "a\uFFFD" "b", "a\uFFFD" "b"},
        {"invalid UTF-8 in a component", "{\"text\":\"\xC2§a\"}", "\uFFFD", "\uFFFD§a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::value v = parseJSON(c.json);
        MotdTexts t = parseMotd(&v);
        EXPECT_EQ(t.plain, c.plain);
        EXPECT_EQ(t.legacy, c.legacy);
    }
    MotdTexts absent = parseMotd(nullptr);
    EXPECT_EQ(absent.plain, unknown);
    EXPECT_EQ(absent.legacy, unknown);
}

TEST(Motd, DeepTreesFlattenInPreOrder) {
    // A chain 60 levels deep, each level "x<i>" with one child, red at the top only.
    std::string text = "{\"color\":\"red\",\"text\":\"0\"";
    std::string close = "}";
    for (int i = 1; i < 60; ++i) {
        text += ",\"extra\":[{\"text\":\"" + std::to_string(i) + "\"";
        close += "]}";
    }
    text += close;
    json::parse_options opts;
    opts.max_depth = 200;
    json::value v = json::parse(text, {}, opts);
    MotdTexts t = parseMotd(&v);
    std::string plain, legacy;
    for (int i = 0; i < 60; ++i) {
        plain += std::to_string(i);
        legacy += "§c" + std::to_string(i);
    }
    EXPECT_EQ(t.plain, plain);
    EXPECT_EQ(t.legacy, legacy);
}

TEST(Motd, FlattenHandsTheColourDownThroughEmptyTexts) {
    chatComponent leaf;
    leaf.Text = "D";
    chatComponent mid;
    mid.Color = "blue";
    mid.Extra.push_back(leaf);
    chatComponent root;
    root.Extra.push_back(mid);
    chatComponent plainLeaf;
    plainLeaf.Text = "E";
    root.Extra.push_back(plainLeaf);
    MotdTexts t = flattenChatComponent(root);
    EXPECT_EQ(t.legacy, "§9DE");
    EXPECT_EQ(t.plain, "DE");
}

}  // namespace
}  // namespace strovik
