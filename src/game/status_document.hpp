// The Java Edition status document: the JSON text of a status response
// decoded into typed fields, and the mods and plugins lists read from it.
#pragma once

#include "platform/result.hpp"
#include "records/query_result.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strovik {

// Nesting of arrays and objects accepted in a status document. A component
// tree nests two levels per "extra", so this allows over sixty levels of
// children, far beyond what servers send, while keeping every walk of the
// parsed value shallow.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JavaStatusPlayers {
    std::int64_t online = 0;
    std::int64_t max = 0;
    const boost::json::value* sample = nullptr;  // any kind; read by collectPlayerSample
};

struct JavaStatusVersion {
    std::string name;
    std::int64_t protocol = 0;
};

// The untyped fields point into `doc`, which owns the whole parsed document;
// they are null when the key is missing or null. Only move-constructible:
// that keeps the document's nodes where they are, so the pointers always
// refer to the document of their own record (assigning a document held in
// another memory resource would copy it and leave them behind).
struct JavaStatusResponse {
    // The document's nodes live in this arena, which the record owns and
    // the document only points to: a document whose memory is neither
    // shared nor freed piece by piece is dropped whole, without a walk of
    // its tree. Declared before `doc`, so it outlives it.
    std::unique_ptr<boost::json::monotonic_resource> arena;
    boost::json::value doc;
    const boost::json::value* description = nullptr;
    JavaStatusPlayers players;
    JavaStatusVersion version;
    std::string favicon;
    std::string software;
    const boost::json::value* modInfo = nullptr;
    const boost::json::value* plugins = nullptr;
    const boost::json::value* forgeData = nullptr;  // any kind; read by collectForgeMods
    std::optional<bool> enforcesSecureChat;         // set only by a boolean
    std::optional<bool> preventsChatReports;        // set only by a boolean

    JavaStatusResponse() = default;
    JavaStatusResponse(std::unique_ptr<boost::json::monotonic_resource> a, boost::json::value d) noexcept
        : arena(std::move(a)), doc(std::move(d)) {}
    JavaStatusResponse(JavaStatusResponse&&) noexcept = default;
    JavaStatusResponse& operator=(JavaStatusResponse&&) = delete;
    JavaStatusResponse(const JavaStatusResponse&) = delete;
    JavaStatusResponse& operator=(const JavaStatusResponse&) = delete;
};

// Decodes one JSON document. Keys match fields exactly or regardless of
// letter case, in document order (a later key wins); typed fields of the
// wrong JSON kind fail the whole decode, except the chat flags, extras that
// are ignored instead; invalid UTF-8 in strings reads as U+FFFD per bad byte.
Result<JavaStatusResponse> decodeStatusDocument(std::string_view json);

// "mod@version" (or the bare id) for each usable entry of modinfo.modList.
std::vector<std::string> collectMods(const boost::json::value* modInfo);

// Plugin names from a list, an object with "names", or a ";"-separated text.
std::vector<std::string> collectPlugins(const boost::json::value* plugins);

// Most players a sample keeps; the game itself shows a dozen.
inline constexpr std::size_t kMaxPlayerSample = 100;

// The entries of players.sample that have a text "name", in the server's
// order, at most kMaxPlayerSample; "id" is its text or empty.
std::vector<PlayerSample> collectPlayerSample(const boost::json::value* sample);

}  // namespace strovik
