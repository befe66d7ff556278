// The record of one query to a game server, as the answer shows it, and what
// a status client hands back to the run.
#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace strovik {

// One player of the sample a Java Edition server shows, as it sent it.
struct PlayerSample {
    std::string name;
    std::string id;
};

struct QueryResult {
    std::int64_t id = 0;
    std::string source;
    std::string type;
    std::string host;
    std::string ip;
    std::int64_t port = 0;
    std::string proxyUsed;
    std::int64_t latencyMs = 0;
    bool success = false;
    std::string error;
    bool online = false;
    std::int64_t playersOnline = 0;
    std::int64_t playersMax = 0;
    std::vector<PlayerSample> playersSample;
    // Every player name the GS4 query listed; set only when that query
    // succeeded, so an empty list says the server named no one.
    std::optional<std::vector<std::string>> queryPlayers;
    std::string motdPlain;
    std::string motdLegacy;
    std::string motdHtml;
    std::string versionName;
    std::int64_t protocol = 0;
    std::string software;
    // What a Bedrock Edition pong tells of the world beside its MOTD.
    std::string edition;
    std::string levelName;
    std::string gameMode;
    std::string serverGuid;
    // What a Java Edition server's GS4 query tells of its world.
    std::string map;
    std::string gameType;
    std::vector<std::string> mods;
    bool modsTruncated = false;  // the server cut its mod list short
    std::vector<std::string> plugins;
    // Chat flags, set only when the server sent them.
    std::optional<bool> enforcesSecureChat;
    std::optional<bool> preventsChatReports;
    bool legacyPing = false;  // the answer came from the pre-1.7 ping
    std::string iconUrl;
};

// What a status client returns: the record, the unmasked error when the
// query failed (the run masks it into the record), and the favicon the
// server sent (the run stores it).
struct QueryOutcome {
    QueryResult result;
    std::optional<Error> err;
    std::string favicon;
};

}  // namespace strovik
