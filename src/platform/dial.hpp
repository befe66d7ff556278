// Opening TCP connections and connected UDP sockets to host:port under a
// context, with errors that read like "dial tcp 127.0.0.1:80: connect:
// connection refused".
#pragma once

#include "platform/context.hpp"
#include "platform/net.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace strovik {


// "local->remote" of a connected socket, as error texts show it
// ("read udp 127.0.0.1:4000->127.0.0.1:53: i/o timeout"). Taken right after
// connecting: a reset connection no longer knows its peer.
std::string socketEnds(const boost::asio::ip::tcp::socket& s);
std::string socketEnds(const boost::asio::ip::udp::socket& s);

// The error of a dial whose bound ended first: "i/o timeout" when its time ran
// out, "operation was canceled" when it was cancelled.
Error dialBoundError(std::string_view network, std::string_view addr, const Context& bound);

// A step of a dial that failed: "dial tcp 127.0.0.1:80: connect: connection refused".
Error dialStepError(std::string_view network, std::string_view addr, std::string_view step,
                    const boost::system::error_code& ec);

// Connects `sock` to host:port. The host is an IP literal or a name for the
// system resolver; every address found is tried in turn. `bound` limits the
// whole dial (resolving included).
boost::asio::awaitable<Result<void>> dialTcp(boost::asio::ip::tcp::socket& sock, std::string host, std::string port,
                                             const Context& bound);
boost::asio::awaitable<Result<void>> dialUdp(boost::asio::ip::udp::socket& sock, std::string host, std::string port,
                                             const Context& bound);

}  // namespace strovik
