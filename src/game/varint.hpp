// The VarInt of the Java Edition protocol: 7-bit groups, lowest first, the
// high bit set on every byte but the last; at most six bytes are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace strovik {

inline constexpr std::size_t kMaxVarIntBytes = 6;

std::vector<std::uint8_t> encodeVarInt(std::uint64_t x);
void appendVarInt(std::string& out, std::uint64_t x);

struct DecodedVarInt {
    std::int64_t value = 0;
    std::size_t size = 0;  // bytes used; 0 means the buffer holds no valid VarInt
};

// Fails (size 0, value 0) when the buffer ends inside the VarInt or a sixth
// byte still has its high bit set.
DecodedVarInt decodeVarInt(std::span<const std::uint8_t> buf) noexcept;

// Reads a VarInt one byte at a time from a stream, so that nothing after it
// is consumed.
class VarIntReader {
public:
    enum class State { More, Done, TooBig };
    State feed(std::uint8_t b) noexcept;
    std::int64_t value() const noexcept { return value_; }

private:
    std::int64_t value_ = 0;
    std::size_t count_ = 0;
};

}  // namespace strovik
