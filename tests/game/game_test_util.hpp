// Helpers of the game client tests: running a query to completion.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace strovik::test {

template <class T>
T runSync(boost::asio::awaitable<T> a) {
    boost::asio::io_context ioc;
    auto done = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
    ioc.run();
    return done.get();
}

}  // namespace strovik::test
