/*
 * Saves a successful query's favicon and links it in the record, without letting an exception from
 * the save reach the caller.
 */
#include "service/icon_link.hpp"

#include "icons/icon_cache.hpp"

#include <exception>

namespace strovik {

boost::asio::awaitable<std::optional<Error>> linkIcon(QueryOutcome& out, const Context& ctx, IconStore* icons,
                                                      std::string_view serverUuid) {
    if (icons == nullptr || out.err) co_return std::nullopt;
    try {
        auto link = co_await icons->saveIconFromDataUrl(ctx, serverUuid, out.favicon);
        // An empty link counts as a success but leaves iconUrl as it was.
        if (link && !link->empty()) out.result.iconUrl = std::move(*link);
        if (!link && link.error().code() == ErrorCode::storeUnavailable) co_return link.error();
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

}  // namespace strovik
