// The records of one status request, from the decoded body to the answer
// document, and the small operations over them: server identity, error
// masking and the response writer.
#pragma once

#include "platform/result.hpp"
#include "platform/text.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strovik {

struct RequestPayload {
    std::string Type;
    std::string Addr;
    std::optional<std::int64_t> Port;
};

using Classification = std::string;
inline constexpr std::string_view kAddrOnly = "ADDR_ONLY";
inline constexpr std::string_view kDomainSRVOnly = "DOMAIN_SRV_ONLY";
inline constexpr std::string_view kDomainSRVAndA = "DOMAIN_SRV_AND_A";

struct SRVInfo {
    bool Exists = false;
    std::string SRVTarget;
    std::uint16_t SRVPort = 0;
    std::string SRVTargetIP;
    bool SRV80PortOpen = false;
};

struct AInfo {
    bool Exists = false;
    std::string ADomain;
    std::string AIP;
    std::string CDomain;
    bool AIsCNAME = false;
    bool A80PortOpen = false;
};

struct DNSInfo {
    std::shared_ptr<SRVInfo> SRV;
    std::shared_ptr<AInfo> A;
};

struct QueryResult {
    std::int64_t ID = 0;
    std::string Source;
    std::string Type;
    std::string Host;
    std::string IP;
    std::int64_t Port = 0;
    std::string ProxyUsed;
    std::int64_t LatencyMS = 0;
    bool Success = false;
    std::string Error;
    bool Online = false;
    std::int64_t PlayersOnline = 0;
    std::int64_t PlayersMax = 0;
    std::string MotdPlain;
    std::string MotdLegacy;
    std::string MotdHTML;
    std::string VersionName;
    std::int64_t Protocol = 0;
    std::string Software;
    std::vector<std::string> Mods;
    std::vector<std::string> Plugins;
    std::string IconURL;
};

struct APIResponse {
    RequestPayload Input;
    std::string TavrenServerUUID;
    strovik::Classification Classification;
    DNSInfo DNS;
    std::vector<QueryResult> Queries;
    std::vector<std::string> Errors;
};

// What a status client returns: the record, and the unmasked error when the
// query failed (then Success is false).
struct QueryOutcome {
    QueryResult result;
    std::optional<Error> err;
};

// 32 lower-case hex digits: SHA-256 of lower(trim(type) "|" trim(addr)), first 16 bytes.
std::string computeTavrenUUID(const RequestPayload& req);

// The error's text with every ASCII digit replaced by "*" and invalid UTF-8 as U+FFFD.
std::string sanitizeErrorMessage(const Error* err);
std::string sanitizeErrorMessage(std::string_view text);

// The whole answer document, exact layout, ending in a line feed.
std::string renderAPIResponse(const APIResponse& r);

}  // namespace strovik
