// The whole answer to one status request.
#pragma once

#include "records/classification.hpp"
#include "records/dns_facts.hpp"
#include "records/query_result.hpp"
#include "records/request.hpp"

#include <string>
#include <vector>

namespace strovik {

// Gathers the request and everything found out about it for renderApiResponse to write; a copy
// shares its DNS records with the original through DnsInfo's shared pointers.
struct ApiResponse {
    RequestPayload input;
    std::string tavrenServerUuid;
    Classification classification = Classification::addrOnly;
    DnsInfo dns;
    std::vector<QueryResult> queries;
    std::vector<std::string> errors;
};

}  // namespace strovik
