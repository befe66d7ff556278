// The icons served lately, kept in memory so that a popular icon costs no
// database read: an icon never changes under its name, so nothing goes
// stale. Bounded in bytes; the least recently served go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace strovik {

// One stored image as served under its file name.
struct StoredIcon {
    std::string png;
    std::int64_t addedAt = 0;  // Unix seconds, from the row's add date
    std::string etag;          // a strong tag, quoted
};

class ServedIcons {
public:
    explicit ServedIcons(std::size_t maxBytes) : maxBytes_(maxBytes) {}

    std::optional<StoredIcon> find(std::string_view name);
    // An icon larger than the whole bound is not kept.
    void put(std::string name, StoredIcon icon);

private:
    struct Entry {
        std::string name;
        StoredIcon icon;
    };
    static std::size_t costOf(const Entry& e) { return e.name.size() + e.icon.png.size() + e.icon.etag.size() + 64; }

    const std::size_t maxBytes_;
    std::mutex mu_;
    std::list<Entry> order_;  // most recently served first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
};

}  // namespace strovik
