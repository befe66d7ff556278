/*
 * Runs linkIcon against a store that records its calls, to pin down when a query outcome gets an
 * icon link. The linked helper drives the coroutine to its end on a private io_context and returns
 * the changed outcome, so the test can treat it as a plain function. A successful query takes its
 * link from the store's answer; a store error, an empty answer or a null store leaves the link
 * empty, and a failed query does not reach the store.
 */
#include "service/icon_link.hpp"

#include "icons/icon_cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strovik {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUuid = "0123456789abcdef0123456789abcdef";

class RecordingIconStore final : public IconStore {
public:
    struct Call {
        std::string serverUuid;
        std::string dataUrl;
    };
    std::vector<Call> calls;
    // Set this before the call to choose what the store returns; by default it is a link.
    Result<std::string> answer = std::string("https://icons.example/abc-1.png");

    boost::asio::awaitable<Result<std::string>> saveIconFromDataUrl(const Context&, std::string_view serverUuid,
                                                                    std::string_view dataUrl) override {
        // Copies both views, since the texts they point to may be gone by the time the test looks
        // at the calls.
        calls.push_back({std::string(serverUuid), std::string(dataUrl)});
        co_return answer;
    }
};

QueryOutcome linked(QueryOutcome o, IconStore* icons) {
    boost::asio::io_context ioc;
    const Context ctx = Context::withTimeout(10s);
    // The outcome and the context are locals of this function, which stays in place until run()
    // returns, so they outlive the coroutine. get() must follow run(): nothing else drives the
    // io_context, and waiting first would block forever. It also rethrows an exception from the
    // coroutine.
    auto done = boost::asio::co_spawn(ioc, linkIcon(o, ctx, icons, kUuid), boost::asio::use_future);
    ioc.run();
    done.get();
    return o;
}

QueryOutcome succeeded(std::string favicon) {
    QueryOutcome o;
    o.result.success = true;
    o.favicon = std::move(favicon);
    return o;
}

TEST(LinkIcon, HandsTheFaviconToTheStoreAndNeverFailsTheQuery) {
    RecordingIconStore icons;
    QueryOutcome o = linked(succeeded("data:image/png;base64,iVBORw0KGgo="), &icons);
    ASSERT_EQ(icons.calls.size(), 1u);
    EXPECT_EQ(icons.calls[0].serverUuid, kUuid);
    EXPECT_EQ(icons.calls[0].dataUrl, "data:image/png;base64,iVBORw0KGgo=");
    EXPECT_EQ(o.result.iconUrl, "https://icons.example/abc-1.png");

    RecordingIconStore empty;
    o = linked(succeeded(""), &empty);
    ASSERT_EQ(empty.calls.size(), 1u);  // an empty favicon still reaches the store
    EXPECT_EQ(o.result.iconUrl, "https://icons.example/abc-1.png");

    RecordingIconStore noLink;
    noLink.answer = std::string();
    EXPECT_EQ(linked(succeeded("x"), &noLink).result.iconUrl, "");

    RecordingIconStore broken;
    broken.answer = Error("disk full");
    o = linked(succeeded("x"), &broken);
    EXPECT_FALSE(o.err);  // the icon store never fails the query
    EXPECT_TRUE(o.result.success);
    EXPECT_EQ(o.result.iconUrl, "");

    EXPECT_EQ(linked(succeeded("x"), nullptr).result.iconUrl, "");

    // A failed query does not reach the store.
    QueryOutcome failed = succeeded("x");
    failed.result.success = false;
    failed.err = Error("EOF");
    RecordingIconStore untouched;
    o = linked(failed, &untouched);
    EXPECT_TRUE(untouched.calls.empty());
    EXPECT_EQ(o.result.iconUrl, "");
}

}  // namespace
}  // namespace strovik
