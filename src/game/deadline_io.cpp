/*
 * Words dial errors and ties a UDP socket to one peer. connectUdp opens the socket, then connects
 * it, and returns an error only if a step failed.
 */
#include "game/deadline_io.hpp"

#include "platform/descriptors.hpp"
#include "platform/socket_setup.hpp"

#include <fmt/format.h>

namespace strovik::gameio {

Error invalidPortError(std::string_view network, std::int64_t port) {
    return Error(fmt::format("dial {}: address {}: invalid port", network, port));
}

std::optional<Error> connectUdp(boost::asio::ip::udp::socket& sock, const boost::asio::ip::udp::endpoint& ep) {
    boost::system::error_code ec = openNonBlocking(sock, ep.protocol());
    if (!ec) sock.connect(ep, ec);
    if (!ec) return std::nullopt;
    // A socket still open here is reported as failing in connect, a closed one in socket.
    Error err("dial udp " + endpointText(ep) + (sock.is_open() ? ": connect: " : ": socket: ") + socketErrorText(ec));
    if (isOutOfDescriptors(ec)) return outOfDescriptorsError(std::move(err));
    return err;
}

}  // namespace strovik::gameio
