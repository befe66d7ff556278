// The settings of each library, made from the process's configuration: only
// the service reads the environment; the libraries below it take these.
#pragma once

#include "game/query_settings.hpp"
#include "icons/icon_store_settings.hpp"
#include "proxy/proxy_list.hpp"
#include "resolve/dns.hpp"
#include "service/config.hpp"

namespace strovik {

// Defaults for empty server fields.
DnsResolverSettings dnsResolverSettings(const Config& cfg);

IconStoreSettings iconStoreSettings(const Config& cfg);

ProxySettings proxySettings(const Config& cfg);

QuerySettings querySettings(const Config& cfg);

}  // namespace strovik
