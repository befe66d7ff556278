#include "game/deadline_io.hpp"

#include <fmt/format.h>

namespace strovik::gameio {

std::string errnoText(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) return "EOF";
    if (ec == boost::asio::error::operation_aborted) return "operation was canceled";
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

Error invalidPortError(std::string_view network, std::int64_t port) {
    return Error(fmt::format("dial {}: address {}: invalid port", network, port));
}

}  // namespace strovik::gameio
