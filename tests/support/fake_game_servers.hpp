// Fake game servers for tests: real sockets on loopback, each served by its
// own thread, answering the Java Edition status exchange and the Bedrock
// Edition unconnected ping from scripted bytes.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strovik::test {

// One piece of a scripted reply, written after waiting `delay`.
struct Segment {
    std::string bytes;
    std::chrono::milliseconds delay{0};
};

// What the Java Edition fake does on each connection. A request is the
// handshake and status request, or a whole pre-1.7 ping.
struct JavaScript {
    std::vector<Segment> reply;   // written in order once the request has arrived
    bool awaitRequest = true;     // false: reply at once, without reading the request
    bool closeAfterReply = true;  // false: keep the connection open and silent until the client leaves
    bool resetAfterReply = false; // with closeAfterReply: end with a reset rather than a close
};

// The status response packet around a JSON text: length, packet id, JSON length, JSON.
std::string javaStatusPacket(std::string_view json, std::uint8_t packetId = 0);

// A script answering with one whole status response packet.
JavaScript javaReply(std::string_view json);

// The pre-1.7 kick packet carrying `text`: 0xFF, its length in UTF-16 units, the units big-endian.
std::string legacyKick(std::u16string_view text);

// `bytes` cut into pieces of at most `size` bytes, each written `gap` after the previous.
std::vector<Segment> splitSegments(std::string_view bytes, std::size_t size,
                                   std::chrono::milliseconds gap = std::chrono::milliseconds(0));

class FakeJavaServer {
public:
    // Listens on address:port (port 0: an ephemeral port). Throws when it cannot bind.
    explicit FakeJavaServer(JavaScript script, std::string_view address = "127.0.0.1", std::uint16_t port = 0);
    ~FakeJavaServer();
    FakeJavaServer(const FakeJavaServer&) = delete;
    FakeJavaServer& operator=(const FakeJavaServer&) = delete;

    boost::asio::ip::address ip() const;
    std::uint16_t port() const;
    // Applies to connections accepted from now on.
    void setScript(JavaScript script);
    // The connections accepted from now on follow these in turn; the last
    // one serves every connection after it.
    void setScripts(std::vector<JavaScript> scripts);

    int connections() const;  // connections accepted
    int queries() const;      // connections that sent a whole request
    // The bytes of the last complete request, and of every one in order.
    std::string lastRequest() const;
    std::vector<std::string> requests() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

class FakeBedrockServer {
public:
    // Answers one received datagram: the reply datagram, or nothing to stay silent.
    using Responder = std::function<std::optional<std::string>(std::string_view ping)>;

    explicit FakeBedrockServer(Responder responder, std::string_view address = "127.0.0.1", std::uint16_t port = 0);
    ~FakeBedrockServer();
    FakeBedrockServer(const FakeBedrockServer&) = delete;
    FakeBedrockServer& operator=(const FakeBedrockServer&) = delete;

    boost::asio::ip::address ip() const;
    std::uint16_t port() const;
    void setResponder(Responder responder);

    int queries() const;                   // datagrams received
    std::vector<std::string> pings() const;  // the datagrams received, in order

    // A well-formed pong carrying `idString`, echoing the ping's time when given one.
    static Responder pong(std::string idString);
    // The same bytes for every ping.
    static Responder fixed(std::string datagram);
    static Responder silent();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Unconnected pong: 0x1C, echoed time, server GUID, magic, id string length and text.
std::string bedrockPong(std::string_view idString, std::string_view ping = {});

}  // namespace strovik::test
