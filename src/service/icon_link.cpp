#include "service/icon_link.hpp"

#include "icons/icon_cache.hpp"

#include <exception>

namespace strovik {

boost::asio::awaitable<void> linkIcon(QueryOutcome& out, const Context& ctx, IconStore* icons,
                                      std::string_view serverUuid) {
    if (icons == nullptr || out.err) co_return;
    try {
        auto link = co_await icons->saveIconFromDataUrl(ctx, serverUuid, out.favicon);
        if (link && !link->empty()) out.result.iconUrl = std::move(*link);
    } catch (const std::exception&) {
    }
}

}  // namespace strovik
