// Admission of status runs: how many may be in progress at once in all and
// per client address. A request beyond either limit is refused at once; a
// run that was admitted holds its place until its ticket goes.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace strovik {

class RunAdmission {
    struct State;

public:
    enum class Verdict { admitted, tooManyInFlight, tooManyFromClient };

    // A place among the runs in flight, given back when destroyed.
    class Ticket {
    public:
        Ticket(Ticket&& o) noexcept = default;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

    private:
        friend class RunAdmission;
        Ticket(std::shared_ptr<State> s, std::optional<boost::asio::ip::address> client) noexcept
            : state_(std::move(s)), client_(client) {}
        std::shared_ptr<State> state_;
        std::optional<boost::asio::ip::address> client_;  // set when counted per client
    };

    // maxPerClient 0: no per-client limit.
    RunAdmission(std::size_t maxInFlight, std::size_t maxPerClient);

    // A client over its own share is told so even when the service is full
    // as well. On admitted, `ticket` holds the run's place.
    Verdict admit(const boost::asio::ip::address& client, std::optional<Ticket>& ticket);

    std::size_t inFlight() const noexcept;
    // Addresses with runs in flight (entries go when their count reaches zero).
    std::size_t clientsCounted() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace strovik
