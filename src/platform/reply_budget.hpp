// A process-wide budget for the bytes of game-server replies held at once,
// and the byte buffer whose every growth is charged to it. A reply that would
// pass the budget fails at once; nothing waits for memory.
#pragma once

#include "platform/result.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace strovik {

inline constexpr std::string_view kReplyBudgetExhausted = "reply memory budget exhausted";

class ReplyBudget {
public:
    explicit ReplyBudget(std::size_t limit) noexcept : limit_(limit) {}
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    // Takes `bytes` from the budget, or nothing at all when that would
    // pass the limit.
    bool tryReserve(std::size_t bytes) noexcept;
    void release(std::size_t bytes) noexcept;
    // Whether `bytes` would be taken now; nothing is taken.
    bool hasRoom(std::size_t bytes) const noexcept {
        return bytes <= limit_ && held() <= limit_ - bytes;
    }

    std::size_t limit() const noexcept { return limit_; }
    std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// A reply's bytes: a buffer of `capacity()` bytes of which the first
// `size()` are filled. Its memory is charged to the budget before it is
// allocated and given back when it is freed; without a budget nothing is
// charged.
class BudgetedBuffer {
public:
    explicit BudgetedBuffer(ReplyBudget* budget) noexcept : budget_(budget) {}
    BudgetedBuffer(const BudgetedBuffer&) = delete;
    BudgetedBuffer& operator=(const BudgetedBuffer&) = delete;
    ~BudgetedBuffer();

    // Grows the buffer to `capacity` bytes, keeping what it holds. While the
    // bytes move, the old and the new buffer are both charged, as both are
    // held. Fails with kReplyBudgetExhausted, the buffer unchanged.
    std::optional<Error> grow(std::size_t capacity);
    // The error grow(capacity) would fail with now, without growing: a
    // reader asks before it waits for bytes, so that a spent budget fails
    // at once while the buffer is taken only when there is something to read.
    std::optional<Error> checkGrow(std::size_t capacity) const;

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t size() const noexcept { return size_; }
    // The free bytes after the filled ones; commit() what was written there.
    std::span<std::uint8_t> space() noexcept { return {data_.get() + size_, capacity_ - size_}; }
    void commit(std::size_t n) noexcept { size_ += n; }
    std::span<const std::uint8_t> filled() const noexcept { return {data_.get(), size_}; }

private:
    ReplyBudget* budget_;
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

}  // namespace strovik
