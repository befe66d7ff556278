#include "service/run_admission.hpp"

#include "platform/net.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace strovik {

struct RunAdmission::State {
    State(std::size_t inFlightLimit, std::size_t perClientLimit) noexcept
        : maxInFlight(inFlightLimit), maxPerClient(perClientLimit) {}

    const std::size_t maxInFlight;
    const std::size_t maxPerClient;
    std::atomic<std::size_t> inFlight{0};
    mutable std::mutex mu;
    std::map<boost::asio::ip::address, std::size_t> perClient;  // guarded by mu; no zero counts

    // A place among all runs, never taken past the limit, even for a moment:
    // a refused request must not make another one fail.
    bool takeGlobal() noexcept {
        std::size_t n = inFlight.load(std::memory_order_relaxed);
        do {
            if (n >= maxInFlight) return false;
        } while (!inFlight.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
        return true;
    }
    void giveGlobal() noexcept { inFlight.fetch_sub(1, std::memory_order_relaxed); }

    bool takeClient(const boost::asio::ip::address& a) {
        std::lock_guard lock(mu);
        auto [it, added] = perClient.try_emplace(a, 0);
        if (it->second >= maxPerClient) return false;  // an entry that was there: never left at zero
        ++it->second;
        return true;
    }
    void giveClient(const boost::asio::ip::address& a) noexcept {
        std::lock_guard lock(mu);
        auto it = perClient.find(a);
        if (it == perClient.end()) return;
        if (--it->second == 0) perClient.erase(it);
    }
};

RunAdmission::Ticket::~Ticket() {
    if (!state_) return;
    if (client_) state_->giveClient(*client_);
    state_->giveGlobal();
}

RunAdmission::RunAdmission(std::size_t maxInFlight, std::size_t maxPerClient)
    : state_(std::make_shared<State>(maxInFlight, maxPerClient)) {}

RunAdmission::Verdict RunAdmission::admit(const boost::asio::ip::address& client, std::optional<Ticket>& ticket) {
    std::optional<boost::asio::ip::address> counted;
    if (state_->maxPerClient > 0) {
        // An IPv4 client reaching an IPv6 listener is the same client.
        const auto a = unmapV4(client);
        if (!state_->takeClient(a)) return Verdict::tooManyFromClient;
        counted = a;
    }
    if (!state_->takeGlobal()) {
        if (counted) state_->giveClient(*counted);
        return Verdict::tooManyInFlight;
    }
    ticket.emplace(Ticket(state_, counted));
    return Verdict::admitted;
}

std::size_t RunAdmission::inFlight() const noexcept { return state_->inFlight.load(std::memory_order_relaxed); }

std::size_t RunAdmission::clientsCounted() const {
    std::lock_guard lock(state_->mu);
    return state_->perClient.size();
}

}  // namespace strovik
