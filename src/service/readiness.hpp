// Whether the process takes new work, as /readyz tells load balancers: not
// before start-up has finished, and no longer once a stop signal came.
#pragma once

#include <atomic>

namespace strovik {

class Readiness {
public:
    enum class State { starting, ready, draining };

    // Start-up has finished and the listener is serving. Never undoes a drain
    // that began first.
    void markReady() {
        State expected = State::starting;
        state_.compare_exchange_strong(expected, State::ready);
    }
    // A stop signal came: requests in flight finish, nothing new should come.
    void markDraining() { state_.store(State::draining); }
    State state() const { return state_.load(); }

private:
    std::atomic<State> state_{State::starting};
};

}  // namespace strovik
