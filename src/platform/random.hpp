// The process's random source (libsodium's), made ready once.
#pragma once

namespace strovik {

// Initialises libsodium on first use, from any thread; later calls only
// answer. False when the system's random source cannot be used.
bool initRandomSource() noexcept;

}  // namespace strovik
