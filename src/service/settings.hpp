// The settings of each library, made from the process's configuration: only
// the service reads the environment; the libraries below it take these.
#pragma once

#include "game/query_settings.hpp"
#include "icons/icon_store_settings.hpp"
#include "proxy/proxy_list.hpp"
#include "resolve/dns.hpp"
#include "service/app.hpp"
#include "service/config.hpp"

namespace strovik {

// Defaults for empty server fields.
DnsResolverSettings dnsResolverSettings(const Config& cfg);

IconStoreSettings iconStoreSettings(const Config& cfg);

ProxySettings proxySettings(const Config& cfg);

QuerySettings querySettings(const Config& cfg);

// Puts cfg into the app together with the settings made from it, so that the
// two never disagree (a forgotten copy would drop TARGET_DENY silently).
void configureApp(App& app, Config cfg);

}  // namespace strovik
