/*
 * Builds Java Edition and Bedrock Edition reply bytes and serves them from real sockets. Each
 * server runs its io_context on one thread, so its coroutines never overlap; the mutexes guard
 * against the test's thread, which swaps scripts or responders and reads the recorded requests
 * meanwhile. A Java connection gets its own coroutine, which copies a script, collects and records
 * the request, then writes the segments. On the Bedrock side one coroutine receives, records, asks
 * the responder and replies, a datagram at a time. The constructors bind and queue the first
 * coroutine before starting the thread, since run() returns as soon as it has no work.
 */
#include "fake_game_servers.hpp"

#include "game/mc_bedrock.hpp"
#include "game/varint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <thread>

namespace strovik::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The body is built first because the outer length counts the packet id and the JSON's own length
// prefix too. Five bytes of JSON with id 0 make a body of 1 + 1 + 5 = 7, so the packet is 07 00 05
// and then the JSON.
std::string javaStatusPacket(std::string_view json, std::uint8_t packetId) {
    std::string body;
    appendVarInt(body, packetId);
    appendVarInt(body, json.size());
    body.append(json);
    std::string packet;
    appendVarInt(packet, body.size());
    packet.append(body);
    return packet;
}

JavaScript javaReply(std::string_view json) {
    JavaScript s;
    s.reply.push_back({javaStatusPacket(json), std::chrono::milliseconds(0)});
    return s;
}

// The length field has 16 bits, so `text` must stay within 65535 units. u"Hi" becomes FF 00 02 00
// 48 00 69.
std::string legacyKick(std::u16string_view text) {
    std::string out(1, '\xFF');
    out.push_back(static_cast<char>(text.size() >> 8));
    out.push_back(static_cast<char>(text.size() & 0xFF));
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c >> 8));
        out.push_back(static_cast<char>(c & 0xFF));
    }
    return out;
}

std::vector<Segment> splitSegments(std::string_view bytes, std::size_t size, std::chrono::milliseconds gap) {
    std::vector<Segment> out;
    // `size` must not be zero, or `i` would never advance. Ten bytes at size 4 give pieces of 4, 4
    // and 2, as substr stops at the end; only the first goes out without the gap. Empty input
    // gives no segments.
    for (std::size_t i = 0; i < bytes.size(); i += size) {
        out.push_back({std::string(bytes.substr(i, size)), out.empty() ? std::chrono::milliseconds(0) : gap});
    }
    return out;
}

namespace {

// An io_context on a thread of its own, stopped and joined on destruction.
struct Loop {
    asio::io_context ioc;
    std::thread thread;
    void start() {
        thread = std::thread([this] { ioc.run(); });
    }
    // Stopping makes run() return even with reads or accepts pending. The join must follow, so
    // that no coroutine touches the server's state while it is destroyed, and because destroying a
    // joinable std::thread terminates the program.
    void stop() {
        ioc.stop();
        if (thread.joinable()) thread.join();
    }
};

// True when `buf` holds two whole length-prefixed packets.
bool hasTwoPackets(std::string_view buf) {
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
    for (int i = 0; i < 2; ++i) {
        DecodedVarInt len = decodeVarInt(rest);
        if (len.size == 0) return false;
        // Compares against what remains after the prefix instead of adding to the claimed length,
        // so a huge claim cannot overflow. For 02 00 01 01 00 the first packet needs 2 of the 4
        // bytes left, the second 1 of 1.
        if (static_cast<std::uint64_t>(len.value) > rest.size() - len.size) return false;
        rest = rest.subspan(len.size + static_cast<std::size_t>(len.value));
    }
    return true;
}

// True when `buf` holds a whole pre-1.7 ping: 0xFE 0x01 0xFA, the channel
// name (a length in UTF-16 units, then the units), then the message (a length
// in bytes, then the bytes).
bool hasLegacyPing(std::string_view buf) {
    // Reads a big-endian 16-bit value; the caller must have checked that buf[i + 1] exists. The
    // unsigned casts keep bytes of 0x80 and above from turning negative.
    auto shortAt = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(buf[i]) << 8 | static_cast<unsigned char>(buf[i + 1]));
    };
    if (buf.size() < 5 || buf[0] != '\xFE' || buf[2] != '\xFA') return false;
    // Three marker bytes, two length bytes, then two bytes per UTF-16 unit: an 11-unit channel
    // name puts the message length at 5 + 22 = 27.
    const std::size_t messageAt = 5 + 2 * shortAt(3);
    // The first test has to come first, since shortAt(messageAt) reads the two bytes it checks
    // for.
    return buf.size() >= messageAt + 2 && buf.size() >= messageAt + 2 + shortAt(messageAt);
}

}  // namespace

struct FakeJavaServer::Impl {
    // Declared before the acceptor so that it is destroyed after it; a socket object must not
    // outlive its io_context.
    Loop loop;
    tcp::acceptor acceptor{loop.ioc};
    mutable std::mutex mu;
    std::vector<JavaScript> scripts;
    std::size_t nextScript = 0;
    std::vector<std::string> requests;
    std::atomic<int> connections{0};
    std::atomic<int> queries{0};

    asio::awaitable<void> serve(tcp::socket sock) {
        JavaScript s;
        {
            std::lock_guard lock(mu);
            // Past the end of the list the last script repeats: with two scripts, three
            // connections take 0, 1 and 1. The list must hold at least one. Working on a copy lets
            // setScripts replace the list while this connection is still being served.
            s = scripts[std::min(nextScript, scripts.size() - 1)];
            ++nextScript;
        }
        std::array<char, 4096> chunk;
        if (s.awaitRequest) {
            std::string got;
            // TCP may deliver the request in any number of pieces, so the bytes pile up and are
            // checked again from the start after each read.
            while (!hasTwoPackets(got) && !hasLegacyPing(got)) {
                auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                // A client that leaves before its request is whole is neither recorded nor counted
                // in `queries`.
                if (ec) co_return;
                got.append(chunk.data(), n);
            }
            {
                std::lock_guard lock(mu);
                requests.push_back(got);
            }
            // Raised after the request is stored, so a test that sees the new count also finds the
            // request in requests().
            ++queries;
        }
        asio::steady_timer timer(sock.get_executor());
        for (const Segment& seg : s.reply) {
            if (seg.delay.count() > 0) {
                // The delay runs from the end of the previous write, not from the start of the
                // reply.
                timer.expires_after(seg.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            auto [ec, n] = co_await asio::async_write(sock, asio::buffer(seg.bytes), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        if (s.closeAfterReply) {
            if (s.resetAfterReply) {
                boost::system::error_code ignored;
                // Lingering for zero seconds makes close() drop the connection with a reset
                // instead of the normal shutdown. The option must be set before the close; without
                // it, `sock` closes normally when the coroutine ends.
                sock.set_option(asio::socket_base::linger(true, 0), ignored);
                sock.close(ignored);
            }
            co_return;
        }
        // Silent until the client goes away (or the server stops).
        while (true) {
            // Bytes that still arrive are dropped unrecorded; reading is only how the client's
            // departure is noticed.
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    }

    asio::awaitable<void> acceptLoop() {
        while (true) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++connections;
            // Spawned rather than awaited, so a connection that is held open does not keep the
            // next one from being accepted.
            asio::co_spawn(loop.ioc, serve(std::move(sock)), asio::detached);
        }
    }
};

// Everything up to start() runs on the caller's thread, so a failed bind throws straight into the
// test and `scripts` needs no lock yet. As listen() has been called, clients can connect once this
// returns, even before the loop first accepts.
FakeJavaServer::FakeJavaServer(JavaScript script, std::string_view address, std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
    impl_->scripts = {std::move(script)};
    tcp::endpoint ep(asio::ip::make_address(address), port);
    impl_->acceptor.open(ep.protocol());
    // Must precede bind(); it lets a fixed port be bound again while old connections on it are in
    // TIME_WAIT.
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->loop.ioc, impl_->acceptLoop(), asio::detached);
    impl_->loop.start();
}

FakeJavaServer::~FakeJavaServer() { impl_->loop.stop(); }

asio::ip::address FakeJavaServer::ip() const { return impl_->acceptor.local_endpoint().address(); }
std::uint16_t FakeJavaServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void FakeJavaServer::setScript(JavaScript script) { setScripts({std::move(script)}); }

void FakeJavaServer::setScripts(std::vector<JavaScript> scripts) {
    std::lock_guard lock(impl_->mu);
    impl_->scripts = std::move(scripts);
    // Starts the new list at its first script; connections already being served keep the copy they
    // took.
    impl_->nextScript = 0;
}

int FakeJavaServer::connections() const { return impl_->connections.load(); }
int FakeJavaServer::queries() const { return impl_->queries.load(); }

// Returns a copy, empty when no whole request has arrived yet.
std::string FakeJavaServer::lastRequest() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests.empty() ? std::string() : impl_->requests.back();
}

std::vector<std::string> FakeJavaServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

struct FakeBedrockServer::Impl {
    Loop loop;
    udp::socket sock{loop.ioc};
    mutable std::mutex mu;
    Responder responder;
    std::vector<std::string> pings;

    asio::awaitable<void> serve() {
        // Larger than any reply the client reads, so cut-off tests see whole pings.
        std::vector<char> buf(65536);
        while (true) {
            udp::endpoint from;
            auto [ec, n] =
                co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            // Aborted means the socket was closed or cancelled, which ends the loop; other errors
            // concern a single datagram.
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) continue;  // an ICMP error from an earlier reply; keep serving
            std::string ping(buf.data(), n);
            std::optional<std::string> reply;
            {
                std::lock_guard lock(mu);
                pings.push_back(ping);
                // Called with `mu` held, so a responder must not call pings(), queries() or
                // setResponder() on its own server: the mutex is not recursive. An empty
                // std::function counts as silence.
                reply = responder ? responder(ping) : std::nullopt;
            }
            if (reply) co_await sock.async_send_to(asio::buffer(*reply), from, asio::as_tuple(asio::use_awaitable));
        }
    }
};

FakeBedrockServer::FakeBedrockServer(Responder responder, std::string_view address, std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
    impl_->responder = std::move(responder);
    udp::endpoint ep(asio::ip::make_address(address), port);
    impl_->sock.open(ep.protocol());
    impl_->sock.bind(ep);
    asio::co_spawn(impl_->loop.ioc, impl_->serve(), asio::detached);
    impl_->loop.start();
}

FakeBedrockServer::~FakeBedrockServer() { impl_->loop.stop(); }

asio::ip::address FakeBedrockServer::ip() const { return impl_->sock.local_endpoint().address(); }
std::uint16_t FakeBedrockServer::port() const { return impl_->sock.local_endpoint().port(); }

// Waits for a responder call in progress, then applies from the next datagram on.
void FakeBedrockServer::setResponder(Responder responder) {
    std::lock_guard lock(impl_->mu);
    impl_->responder = std::move(responder);
}

// Counts datagrams that got no reply as well.
int FakeBedrockServer::queries() const {
    std::lock_guard lock(impl_->mu);
    return static_cast<int>(impl_->pings.size());
}

std::vector<std::string> FakeBedrockServer::pings() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pings;
}

// The closure owns the id string, so it stays valid for as long as the server keeps the responder.
FakeBedrockServer::Responder FakeBedrockServer::pong(std::string idString) {
    return [id = std::move(idString)](std::string_view ping) { return std::optional<std::string>(bedrockPong(id, ping)); };
}

FakeBedrockServer::Responder FakeBedrockServer::fixed(std::string datagram) {
    return [d = std::move(datagram)](std::string_view) { return std::optional<std::string>(d); };
}

FakeBedrockServer::Responder FakeBedrockServer::silent() {
    return [](std::string_view) { return std::optional<std::string>(); };
}

std::string bedrockPong(std::string_view idString, std::string_view ping) {
    std::string p;
    p.push_back('\x1C');
    // The time sits in bytes 1 to 8, after the packet id, so a ping shorter than 9 bytes has none
    // to echo and zeros fill the field.
    if (ping.size() >= 9) {
        p.append(ping.substr(1, 8));  // the client's time, echoed
    } else {
        p.append(8, '\0');
    }
    p.append("\x01\x02\x03\x04\x05\x06\x07\x08", 8);  // server GUID
    p.append(reinterpret_cast<const char*>(kRakNetMagic.data()), kRakNetMagic.size());
    // Length in 16 bits, high byte first: 300 characters give 01 2C. Longer than 65535 does not
    // fit.
    p.push_back(static_cast<char>((idString.size() >> 8) & 0xFF));
    p.push_back(static_cast<char>(idString.size() & 0xFF));
    p.append(idString);
    return p;
}

}  // namespace strovik::test
