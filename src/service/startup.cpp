#include "service/startup.hpp"

#include "icons/icon_migration.hpp"
#include "icons/pg_icon_store.hpp"
#include "platform/descriptors.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/random.hpp"
#include "service/app.hpp"
#include "service/request_observer.hpp"
#include "service/routes.hpp"
#include "service/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sched.h>
#include <sys/prctl.h>

#include <csignal>
#include <iostream>
#include <thread>

namespace strovik {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string listenAddress(const Config& cfg) {
    return joinHostPort(cfg.httpAddr, cfg.httpPort);
}

// One I/O thread per core this process may run on: a process pinned to one
// core (taskset, a container's cpuset) gains nothing from more threads, only
// their switches and the scheduler's lock.
unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

Result<tcp::endpoint> resolveListen(asio::io_context& ioc, const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp) return Error("listen tcp " + addr + ": address " + addr + ": invalid address");
    // The resolver would take a service name, or wrap 70000 round to 4464.
    if (!parseListenPort(hp->port)) return Error("listen tcp " + addr + ": address " + hp->port + ": invalid port");
    if (hp->host.empty()) hp->host = "0.0.0.0";
    boost::system::error_code ec;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
    if (ec || results.empty())
        return Error("listen tcp " + addr + ": " + (ec ? ec.message() : std::string("no suitable address")));
    return results.begin()->endpoint();
}

// SIGHUP reads the proxy list file again. The new list is parsed whole
// before it replaces the old one, so a failed reload changes nothing; runs
// in flight keep the entries they picked.
void awaitReload(asio::signal_set& reloads, App& app) {
    reloads.async_wait([&reloads, &app](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (!app.cfg.useProxy) {
            logf("SIGHUP ignored: USE_PROXY is off, there is no proxy list to reload");
        } else if (auto n = reloadProxies(*app.proxies, app.cfg.proxyListPath)) {
            logf("Proxy list reloaded: {} proxies", *n);
        } else {
            logf("Proxy list reload failed, keeping the current list: {}", n.error().text());
        }
        awaitReload(reloads, app);
    });
}

enum class Command { Serve, Help, Version, MigrateIcons, Usage };

// The service is configured by its environment; the command line only asks
// for information, and anything unknown starts nothing.
Command commandOf(int argc, char** argv) {
    if (argc <= 1) return Command::Serve;
    if (argc > 2) return Command::Usage;
    const std::string_view arg = argv[1];
    if (arg == "--help" || arg == "-h") return Command::Help;
    if (arg == "--version") return Command::Version;
    if (arg == "migrate-icons") return Command::MigrateIcons;
    return Command::Usage;
}

// Copies the SQLite store into PostgreSQL with the service's own settings.
int migrateIconsCommand() {
    const Config cfg = loadConfig();
    auto counts = migrateIcons(iconStoreSettings(cfg));
    if (!counts) {
        std::cerr << "migrate-icons: " << counts.error().text() << "\n";
        return 1;
    }
    std::cout << "copied " << counts->copied << ", already present " << counts->present
              << ", skipped (file missing) " << counts->missingFile << ", skipped (version or image taken) "
              << counts->conflicting << "\n";
    return 0;
}

}  // namespace

int runService(int argc, char** argv, std::string_view version) {
    switch (commandOf(argc, argv)) {
        case Command::Serve:
            break;
        case Command::Help:
            std::cout << settingsHelp();
            return 0;
        case Command::Version:
            std::cout << "strovik " << version << "\n";
            return 0;
        case Command::MigrateIcons:
            // It reads the database password as the service does.
            if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fatal("cannot make the process non-dumpable");
            if (!initRandomSource()) fatal("libsodium could not be initialised");
            return migrateIconsCommand();
        case Command::Usage:
            std::cerr << "usage: strovik [--help | --version | migrate-icons]\n"
                         "The service is configured by environment variables; --help lists them.\n";
            return 2;
    }
    // A core dump would hold the proxy credentials and every request in
    // memory: no dumps, and no attaching by other processes of the same user.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fatal("cannot make the process non-dumpable");
    if (!initRandomSource()) fatal("libsodium could not be initialised");
    std::signal(SIGPIPE, SIG_IGN);

    // Process initialisation: the proxy state with its empty blacklist.
    App app;
    app.proxies = newProxyPool();
    configureApp(app, loadConfig());
    const Config& cfg = app.cfg;
    infof(cfg.logEnabled, "Starting strovik on {}:{} (UseProxy={})", cfg.httpAddr, cfg.httpPort,
          cfg.useProxy ? "true" : "false");
    if (cfg.useProxy) {
        auto loaded = loadProxies(*app.proxies, cfg.proxyListPath);
        if (!loaded) fatal("Failed to load proxies: " + loaded.error().text());
    }
    app.dnsResolver = makeDnsResolver(dnsResolverSettings(cfg));
    if (!cfg.iconDbUrl.empty()) infof(cfg.logEnabled, "Icon store: PostgreSQL at {}", maskedDbUrl(cfg.iconDbUrl));
    auto icons = openIconStore(iconStoreSettings(cfg));
    if (!icons) fatal("failed to init icon DB: " + icons.error().text());
    app.iconDb = std::move(*icons);

    app.replyBudget = std::make_unique<ReplyBudget>(static_cast<std::size_t>(cfg.replyMemoryBudgetBytes));
    // Each waiting run holds a few descriptors: take every one the system
    // allows, and accept no more connections than their runs can use.
    const std::uint64_t openFiles = raiseOpenFilesLimit();
    const HttpLimits limits = limitsFrom(cfg);
    infof(cfg.logEnabled, "Open files limit {}, connection cap {}{}", openFiles, limits.maxConnections,
          cfg.maxConnections > 0 ? " (HTTP_MAX_CONNECTIONS)" : "");
    const unsigned threads = usableCores();
    // One I/O thread is the only one that ever touches a socket, so the
    // reactor may skip its per-socket locks (other threads still post work:
    // the scheduler keeps its lock).
    asio::io_context ioc(threads == 1 ? BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO : static_cast<int>(threads));
    if (cfg.metricsEnabled) app.metrics = std::make_unique<Metrics>(app);
    std::vector<Route> routes = makeRoutes(app);
    HttpObserver observer = requestObserver(app, routes);
    HttpServer server(ioc, limits, std::move(routes), threads);
    server.observe(std::move(observer));
    // Taken before listening: a SIGTERM sent as soon as the port answers is
    // queued for the handler below instead of killing the process.
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // Reloads read a file: they get a thread of their own, away from the I/O
    // threads. Taken before listening too, so a SIGHUP never takes its
    // default action (the end of the process).
    asio::io_context control(1);
    asio::signal_set reloads(control, SIGHUP);
    awaitReload(reloads, app);
    const std::string addr = listenAddress(cfg);
    auto ep = resolveListen(ioc, addr);
    if (!ep) fatal("ListenAndServe: " + ep.error().text());
    if (auto err = server.listen(*ep)) fatal("ListenAndServe: " + *err);
    // The bound address, not the configured one: a host name shows as the
    // address it resolved to.
    infof(cfg.logEnabled, "Listening on {}", endpointText(server.localEndpoint()));

    asio::co_spawn(ioc, server.serve(), [](std::exception_ptr e, std::optional<std::string> err) {
        if (e) fatal("ListenAndServe: accept loop ended unexpectedly");
        if (err) fatal("ListenAndServe: " + *err);
    });
    // Listener, icon store and proxy list are all in place by now.
    app.readiness.markReady();

    // SIGINT/SIGTERM: stop accepting, let runs in flight finish (each is
    // bounded by its deadline), then leave with status 0.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        infof(cfg.logEnabled, "Shutting down");
        // Before the listener closes: a kept-alive connection asking /readyz
        // while runs finish hears "draining", not "ready".
        app.readiness.markDraining();
        server.stop();
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                auto limit = Clock::now() + std::chrono::seconds(cfg.requestTimeoutSeconds + 10);
                asio::steady_timer t(ioc);
                while (server.requestsInFlight() > 0 && Clock::now() < limit) {
                    t.expires_after(std::chrono::milliseconds(20));
                    co_await t.async_wait(asio::use_awaitable);
                }
                ioc.stop();
            },
            asio::detached);
    });

    std::thread controlThread([&control] { control.run(); });

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    control.stop();
    controlThread.join();
    return 0;
}

}  // namespace strovik
