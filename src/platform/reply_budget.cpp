/*
 * Counts reply bytes against one shared limit and grows buffers under it. Only the counter is
 * atomic; a BudgetedBuffer has no locking of its own, and its budget must outlive it.
 */
#include "platform/reply_budget.hpp"

#include <algorithm>
#include <cstring>

namespace strovik {

bool ReplyBudget::tryReserve(std::size_t bytes) noexcept {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        // Written as subtraction so that held + bytes cannot overflow. A failed exchange reloads
        // held, and the test runs again.
        if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

void ReplyBudget::release(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }

BudgetedBuffer::~BudgetedBuffer() {
    // Freed before the release, so the budget never counts less than is held.
    data_.reset();
    if (budget_ != nullptr) budget_->release(capacity_);
}

namespace {
Error exhausted() { return Error(ErrorCode::budgetExhausted, std::string(kReplyBudgetExhausted)); }
}  // namespace

std::optional<Error> BudgetedBuffer::checkGrow(std::size_t capacity) const {
    if (capacity <= capacity_ || budget_ == nullptr || budget_->hasRoom(capacity)) return std::nullopt;
    return exhausted();
}

std::optional<Error> BudgetedBuffer::grow(std::size_t capacity) {
    if (capacity <= capacity_) return std::nullopt;
    // Charges the full new capacity, not the difference: growing 64 to 128 briefly holds 192.
    if (budget_ != nullptr && !budget_->tryReserve(capacity)) return exhausted();
    std::unique_ptr<std::uint8_t[]> bigger;
    try {
        bigger.reset(new std::uint8_t[capacity]);
    } catch (...) {
        if (budget_ != nullptr) budget_->release(capacity);
        throw;
    }
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    if (budget_ != nullptr) budget_->release(capacity_);
    capacity_ = capacity;
    return std::nullopt;
}

}  // namespace strovik
