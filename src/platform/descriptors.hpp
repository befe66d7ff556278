// The process's open-files limit, the connection cap that leaves every
// accepted request room for its run's own sockets, and the error of a socket
// that could not be opened because the service ran out of descriptors.
#pragma once

#include "platform/result.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace strovik {

inline constexpr std::string_view kOutOfDescriptors = "service out of file descriptors";

// EMFILE or ENFILE: the lack is ours, not the peer's.
bool isOutOfDescriptors(const boost::system::error_code& ec) noexcept;

// kOutOfDescriptors, keeping the system's wording as its cause.
Error outOfDescriptorsError(Error cause);

// Raises the soft open-files limit to the hard one; the limit in force
// afterwards (a very large number when unlimited).
std::uint64_t raiseOpenFilesLimit() noexcept;
std::uint64_t openFilesLimit() noexcept;

// Descriptors a request may hold at once while its run goes on:
//   1  the client's own connection;
//   2  the query in progress: one socket (a Java connection, a Bedrock
//      ping, a port-80 probe), or through a proxy the SOCKS5 control
//      connection with the UDP relay socket beside it;
//   1  a DNS exchange or a system resolver lookup (a proxy's host name)
//      beside that query.
// A run's queries and probes go out together: an address-only run holds
// the client's connection, its two queries and the port-80 probe (4); a
// domain with SRV and A records up to 8, more through proxies. The cap
// counts the common case; a run that finds no descriptor left fails those
// queries with the open-files error, as any query would.
inline constexpr std::uint64_t kDescriptorsPerRequest = 4;
// What the process holds whatever its load: standard streams, the listener,
// the event loop's own descriptors, the signal pipe, the icon database's
// connections and files, the random source.
inline constexpr std::uint64_t kReservedDescriptors = 64;

// The most connections for which every run can still open its sockets, and
// never more than `ceiling`.
std::size_t connectionCapFor(std::uint64_t openFiles, std::size_t ceiling) noexcept;

}  // namespace strovik
