// Helpers of the game client tests: running a query to completion and a
// recording icon store.
#pragma once

#include "icons/icon_cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

namespace strovik::test {

// Runs the coroutine to its end on the calling thread, in an io_context of its own.
template <class T>
T runSync(boost::asio::awaitable<T> a) {
    boost::asio::io_context ioc;
    auto done = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
    // run() comes before get(): nothing else drives the context, so waiting on the future first
    // would never end. get() rethrows what the coroutine threw.
    ioc.run();
    return done.get();
}

class RecordingIconStore final : public IconStore {
public:
    struct Call {
        std::string serverUuid;
        std::string dataUrl;
    };
    // In call order, one entry for each save, repeated ones included.
    std::vector<Call> calls;
    // Returned by every save; a test may put an error here before the query.
    Result<std::string> answer = std::string("https://icons.example/abc-1.png");

    boost::asio::awaitable<Result<std::string>> saveIconFromDataUrl(const Context&, std::string_view serverUuid,
                                                                    std::string_view dataUrl) override {
        calls.push_back({std::string(serverUuid), std::string(dataUrl)});
        co_return answer;
    }
};

}  // namespace strovik::test
