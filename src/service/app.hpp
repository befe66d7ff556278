// The process-wide state, built once at start-up in a fixed order and passed
// by reference: configuration, proxy pool, DNS resolver, icon store, reply
// budget, readiness and metrics.
#pragma once

#include "game/query_settings.hpp"
#include "icons/icon_cache.hpp"
#include "platform/reply_budget.hpp"
#include "proxy/proxy_list.hpp"
#include "resolve/dns.hpp"
#include "service/config.hpp"
#include "service/metrics.hpp"
#include "service/readiness.hpp"

#include <memory>

namespace strovik {

struct App {
    Config cfg;
    QuerySettings querySettings;  // made from cfg by configureApp (service/settings)
    std::unique_ptr<ProxyPool> proxies;        // used only when cfg.useProxy
    std::unique_ptr<DnsResolver> dnsResolver;
    std::unique_ptr<IconStore> iconDb;
    // Bytes of game-server replies held at once; null: not bounded.
    std::unique_ptr<ReplyBudget> replyBudget;
    // Set by start-up and by the stop signal; read by /readyz.
    Readiness readiness;
    // Null when METRICS is off: then nothing is counted at all.
    std::unique_ptr<Metrics> metrics;
};

}  // namespace strovik
