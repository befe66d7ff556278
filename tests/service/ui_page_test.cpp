// The page at /ui/: its files over HTTP, and the page itself in a real
// browser against the service and a fake game server.
#include "fake_game_servers.hpp"
#include "files.hpp"
#include "icon_peers.hpp"
#include "service_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace strovik::test {
namespace {

namespace json = boost::json;

// Sends one hand-written request and returns the raw reply. `extra` goes in among the headers as
// it is, so each line in it must end with its own CRLF; the blank line that ends the headers is
// added here.
std::string get(unsigned short port, const std::string& path, const std::string& extra = "",
                const std::string& method = "GET") {
    return rawExchange(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n");
}

TEST(UiPage, ServesItsFilesWithTagsAndOnlyForReading) {
    ServiceFixture svc;
    struct Case {
        std::string path;
        int status;
        std::string contentType;
    };
    for (const Case& c : std::vector<Case>{
             {"/ui/", 200, "text/html; charset=utf-8"},
             {"/ui/index.html", 200, "text/html; charset=utf-8"},
             {"/ui/app.js", 200, "text/javascript; charset=utf-8"},
             {"/ui/app.css", 200, "text/css; charset=utf-8"},
             {"/ui/motd.css", 200, "text/css; charset=utf-8"},
             {"/ui/missing.js", 404, "text/plain; charset=utf-8"},
             {"/ui", 301, ""},
         }) {
        SCOPED_TRACE(c.path);
        auto r = parseResponse(get(svc.port(), c.path));
        EXPECT_EQ(r.status, c.status);
        // An empty content type in the table means it is not checked, as for the redirect from
        // /ui.
        if (!c.contentType.empty()) {
            EXPECT_EQ(r.header("Content-Type"), c.contentType);
        }
        // The tag and the two protective headers are required only of files that were found, not
        // of the 404 or the redirect.
        if (c.status == 200) {
            EXPECT_FALSE(r.header("ETag").empty());
            EXPECT_NE(r.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        }
    }
    EXPECT_EQ(parseResponse(get(svc.port(), "/ui")).header("Location"), "/ui/");
    // The MOTD style sheet is the one the docs publish.
    EXPECT_EQ(parseResponse(get(svc.port(), "/ui/motd.css")).body,
              readFile(std::filesystem::path(STROVIK_SOURCE_DIR) / "docs/motd.css"));

    auto page = parseResponse(get(svc.port(), "/ui/"));
    const std::string tag = page.header("ETag");
    // The current tag stands second in the list, after a weak one that does not match, so the
    // service has to look through the whole list to answer 304.
    auto again = parseResponse(get(svc.port(), "/ui/", "If-None-Match: W/\"other\", " + tag + "\r\n"));
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(parseResponse(get(svc.port(), "/ui/", "If-None-Match: \"other\"\r\n")).status, 200);

    auto head = parseResponse(get(svc.port(), "/ui/", "", "HEAD"));
    EXPECT_EQ(head.status, 200);
    // HEAD must announce the length that GET would send, so it is compared with the body fetched
    // above.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(page.body.size()));

    auto post = parseResponse(get(svc.port(), "/ui/", "Content-Length: 0\r\n", "POST"));
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("Allow"), "GET, HEAD");
}

// Runs `command`, returning its exit status and what it printed.
std::pair<int, std::string> runCommand(const std::string& command) {
    std::string out;
    // popen runs the command through a shell and captures standard output only; a caller that
    // wants error output too must redirect it in the command.
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {-1, "popen failed"};
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the command and returns a wait status, not an exit code. A command ended by
    // a signal has no exit code and is reported as -1.
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Finds the first span whose text matches exactly, spaces included, or returns null. The pointer
// leads into `spans`, so it is valid only while the parsed report lives.
const json::object* spanWithText(const json::array& spans, std::string_view text) {
    for (const auto& s : spans)
        if (s.as_object().at("text").as_string() == text) return &s.as_object();
    return nullptr;
}

TEST(UiPage, ShowsAServerInARealBrowser) {
    // The spans cover a named colour, plain text, bold, a hex colour and HTML markup. The last
    // would raise alerts if the page inserted it as HTML instead of text.
    const std::string description =
        R"({"text":"","extra":[{"text":"Red","color":"red"},{"text":" plain "},{"text":"Bold","bold":true},)"
        R"({"text":"Hex","color":"#123456"},{"text":" <img src=x onerror=alert(1)><script>alert(2)</script>"}]})";
    const std::string status = R"({"version":{"name":"1.21.4","protocol":769},)"
                               R"("players":{"max":20,"online":3,"sample":[{"name":"Alex","id":"0-0"}]},)"
                               R"("description":)" +
                               description + R"(,"favicon":"data:image/png;base64,)" + base64(makePng(7)) + "\"}";
    FakeJavaServer java(javaReply(status), "127.0.9.20", 0);

    Config cfg;
    cfg.iconBaseUrl = "/iconcache";
    ServiceFixture svc(cfg);

    const std::string out = std::string(STROVIK_BINARY_DIR) + "/test-output/ui";
    const std::string script = std::string(STROVIK_SOURCE_DIR) + "/tests/ui/browser_check.mjs";
    const std::string pageUrl = "http://127.0.0.1:" + std::to_string(svc.port()) + "/ui/";
    const std::string address = "127.0.9.20:" + std::to_string(java.port());
    // The quotes keep paths with spaces in one argument. Error output is merged into `printed` so
    // that a failure shows it, but on success the whole of `printed` is parsed as JSON, so the
    // script must print nothing besides its report.
    auto [exitCode, printed] = runCommand("node '" + script + "' '" + pageUrl + "' java '" + address + "' '" + out +
                                          "' 2>&1");
    // The checks below need a report, so a failed script ends the test here and its output becomes
    // the message.
    ASSERT_EQ(exitCode, 0) << printed;

    boost::system::error_code ec;
    auto report = json::parse(printed, ec);
    ASSERT_FALSE(ec) << printed;
    const auto& spans = report.at("spans").as_array();
    // The colours as the browser computed them from the style sheet and the
    // hex colour, not just the classes the service wrote.
    const auto* red = spanWithText(spans, "Red");
    const auto* bold = spanWithText(spans, "Bold");
    const auto* hex = spanWithText(spans, "Hex");
    // This has to be an ASSERT: the pointers are null for spans that were not found, and the next
    // lines dereference them.
    ASSERT_TRUE(red && bold && hex) << printed;
    EXPECT_EQ(red->at("color").as_string(), "rgb(255, 85, 85)");
    EXPECT_EQ(bold->at("weight").as_string(), "700");
    // #123456 in decimal: 0x12 is 18, 0x34 is 52 and 0x56 is 86.
    EXPECT_EQ(hex->at("color").as_string(), "rgb(18, 52, 86)");
    // The markup the server sent is text on the page.
    EXPECT_NE(report.at("motdText").as_string().find("<script>alert(2)</script>"), std::string::npos);
    EXPECT_EQ(report.at("icon").at("width").as_int64(), 16);
    EXPECT_NE(report.at("players").as_string().find("Alex"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(out + "/ui.png"));
}

}  // namespace
}  // namespace strovik::test
