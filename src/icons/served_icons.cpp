/*
 * Keeps an LRU list of icons and a name index into it, changed together under one mutex, and hands
 * out copies so that a later eviction cannot touch what a caller holds.
 */
#include "icons/served_icons.hpp"

namespace strovik {

std::optional<StoredIcon> ServedIcons::find(std::string_view name) {
    std::lock_guard lock(mu_);
    const auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->icon;
}

void ServedIcons::put(std::string name, StoredIcon icon) {
    Entry e{std::move(name), std::move(icon)};
    const std::size_t cost = costOf(e);
    if (cost > maxBytes_) return;
    std::lock_guard lock(mu_);
    if (index_.contains(e.name)) return;
    order_.push_front(std::move(e));
    // The key views the name inside the list node, which never moves, even when find() splices it.
    // Eviction must therefore erase the index entry before popping the node.
    index_.emplace(order_.front().name, order_.begin());
    bytes_ += cost;
    while (bytes_ > maxBytes_) {
        const Entry& last = order_.back();
        bytes_ -= costOf(last);
        index_.erase(last.name);
        order_.pop_back();
    }
}

}  // namespace strovik
