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
    std::string type;
    std::string addr;
    std::optional<std::int64_t> port;
};

using Classification = std::string;
inline constexpr std::string_view kAddrOnly = "ADDR_ONLY";
inline constexpr std::string_view kDomainSrvOnly = "DOMAIN_SRV_ONLY";
inline constexpr std::string_view kDomainSrvAndA = "DOMAIN_SRV_AND_A";

struct SrvInfo {
    bool exists = false;
    std::string srvTarget;
    std::uint16_t srvPort = 0;
    std::string srvTargetIp;
    bool srv80PortOpen = false;
};

struct AInfo {
    bool exists = false;
    std::string aDomain;
    std::string aIp;
    std::string cDomain;
    bool aIsCname = false;
    bool a80PortOpen = false;
};

struct DnsInfo {
    std::shared_ptr<SrvInfo> srv;
    std::shared_ptr<AInfo> a;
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
    std::string motdPlain;
    std::string motdLegacy;
    std::string motdHtml;
    std::string versionName;
    std::int64_t protocol = 0;
    std::string software;
    std::vector<std::string> mods;
    std::vector<std::string> plugins;
    std::string iconUrl;
};

struct ApiResponse {
    RequestPayload input;
    std::string tavrenServerUuid;
    strovik::Classification classification;
    DnsInfo dns;
    std::vector<QueryResult> queries;
    std::vector<std::string> errors;
};

// What a status client returns: the record, and the unmasked error when the
// query failed (then Success is false).
struct QueryOutcome {
    QueryResult result;
    std::optional<Error> err;
};

// 32 lower-case hex digits: SHA-256 of lower(trim(type) "|" trim(addr)), first 16 bytes.
std::string computeTavrenUuid(const RequestPayload& req);

// The error's text with every ASCII digit replaced by "*" and invalid UTF-8 as U+FFFD.
std::string sanitizeErrorMessage(const Error* err);
std::string sanitizeErrorMessage(std::string_view text);

// The whole answer document, exact layout, ending in a line feed.
std::string renderApiResponse(const ApiResponse& r);

}  // namespace strovik
