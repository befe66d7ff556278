// A Java Edition fake whose every status reply carries a new favicon, a
// real PNG image made for that connection, and remembers every image it
// sent, so that tests can tell whole stored icons from damaged ones.
#pragma once

#include "hostile_peers.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace strovik::test {

// A valid PNG image of side x side RGBA pixels whose content follows from
// `seed` (stored, uncompressed deflate blocks; chunk CRCs and Adler-32 right).
std::string makePng(std::uint32_t seed, unsigned side = 16);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

class IconJavaServer {
public:
    explicit IconJavaServer(std::string address, unsigned side = 16);
    const std::string& address() const { return peer_->address(); }
    std::uint16_t port() const { return peer_->port(); }
    // Every PNG image sent so far.
    std::set<std::string> sent() const;
    int replies() const;

private:
    void serve(PeerConn& c);

    unsigned side_;
    mutable std::mutex mu_;
    std::set<std::string> sent_;
    std::unique_ptr<TcpPeer> peer_;  // last: its handlers use the members above
};

}  // namespace strovik::test
