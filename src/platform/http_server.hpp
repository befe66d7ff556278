// The HTTP/1.1 server: accepts connections, reads requests under time and
// size limits, cleans and routes paths, and writes the handlers' answers.
// The answers themselves are built with platform/http_responses.hpp.
#pragma once

#include "platform/context.hpp"
#include "platform/http_responses.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strovik {

namespace http = boost::beast::http;

struct HttpLimits {
    std::chrono::seconds headerTimeout{10};
    std::chrono::seconds bodyTimeout{10};
    std::chrono::seconds idleTimeout{60};
    std::chrono::seconds writeTimeout{30};
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
    std::size_t maxConnections = 20000;
};

enum class BodyStatus { ok, tooLarge, failed };

// What the server knows of one answered request, told to its observer once
// the answer is written (or failed to be). The views live for the call only.
struct HttpAccess {
    std::string_view requestId;  // empty unless the observer asked for ids
    boost::asio::ip::address client;
    std::string_view method;
    // The cleaned path once the request got that far; else the target as
    // sent, without its query. Never a query: it is not the server's to keep.
    std::string_view path;
    int route = -1;  // index into the route table; -1: no route took it
    unsigned status = 0;
    std::uint64_t bytes = 0;  // on the wire, head and body
    std::chrono::steady_clock::duration duration{};  // header read to answer written
};

// Told about every answer the server writes, 400s and redirects included.
// Called on I/O threads, several at once: it must be cheap and thread-safe.
struct HttpObserver {
    // Each answer gets an "X-Request-Id" header, the id the observer is told.
    bool requestIds = false;
    std::function<void(const HttpAccess&)> answered;
};

// One request as a handler sees it: the header is parsed, the body is read
// only when the handler asks for it.
class HttpExchange {
public:
    HttpExchange(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                 http::request_parser<http::string_body>& parser, const HttpLimits& limits,
                 std::shared_ptr<CancelSignal> cancel, const boost::asio::ip::address& peer)
        : stream_(stream),
          buffer_(buffer),
          parser_(parser),
          limits_(limits),
          cancel_(std::move(cancel)),
          peer_(peer) {}

    const http::request<http::string_body>& request() const { return parser_.get(); }
    // The decoded, cleaned path, and what follows the matched route prefix.
    std::string path;
    std::string remainder;

    // Reads the whole body under the body time-out and size limit.
    boost::asio::awaitable<BodyStatus> readBody();
    // The body, when it came whole with the header (as a small one does):
    // parsed from the buffer at once, with no read and no frame. Nothing
    // when it must be read.
    std::optional<BodyStatus> bodyAtHand();
    const std::string& body() const { return parser_.get().body(); }
    // The client's address, as the connection was accepted.
    const boost::asio::ip::address& peerAddress() const { return peer_; }

    // Runs `op` while watching the connection until `op` ends: when the
    // client goes away the cancel signal is raised (the op keeps running to
    // its end, failing fast from then on). Bytes the client sends meanwhile
    // are kept for its next request.
    boost::asio::awaitable<void> watchingClient(boost::asio::awaitable<void> op);
    const std::shared_ptr<CancelSignal>& cancelSignal() const { return cancel_; }
    // Set when the client sent more meanwhile than the connection buffers:
    // what did not fit is gone, so the connection ends with this answer.
    bool closeAfterAnswer() const { return closeAfterAnswer_; }

    // Told the error text when the answer could not be written.
    std::function<void(std::string_view)> onWriteError;

private:
    boost::beast::tcp_stream& stream_;
    boost::beast::flat_buffer& buffer_;
    http::request_parser<http::string_body>& parser_;
    const HttpLimits& limits_;
    std::shared_ptr<CancelSignal> cancel_;
    const boost::asio::ip::address& peer_;
    bool closeAfterAnswer_ = false;
};

using HttpHandler = std::function<boost::asio::awaitable<http::message_generator>(HttpExchange&)>;

struct Route {
    std::string pattern;  // exact path, or a prefix when it ends with "/"
    HttpHandler handler;
};

class HttpServer {
public:
    // With one I/O thread the io_context itself runs one handler at a time,
    // so connections share its executor instead of each taking a strand
    // (whose lock and bookkeeping every handler would pay for).
    HttpServer(boost::asio::io_context& ioc, HttpLimits limits, std::vector<Route> routes, unsigned ioThreads = 2);

    // Binds and listens; the error text on failure.
    std::optional<std::string> listen(const boost::asio::ip::tcp::endpoint& ep);
    boost::asio::ip::tcp::endpoint localEndpoint() const;
    // Accepts until stop(); the returned text is set when accepting failed.
    boost::asio::awaitable<std::optional<std::string>> serve();
    // Stops accepting; requests in flight go on to their end.
    void stop();
    std::size_t requestsInFlight() const { return counts_->inFlight.load(); }
    std::size_t openConnections() const { return counts_->connections.load(); }
    // Set before serve(); without one, answers are written as they are built.
    void observe(HttpObserver observer);

private:
    boost::asio::awaitable<std::optional<std::string>> acceptLoop();
    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, boost::asio::ip::address peer);
    // The answer to a header that could not be read (too large, or not
    // HTTP), when one is due; a frame of its own, so that the session's,
    // which every connection keeps, has no room for it.
    boost::asio::awaitable<void> refuseHeader(boost::beast::tcp_stream& stream, boost::system::error_code ec,
                                              const http::request<http::string_body>& partial,
                                              const boost::asio::ip::address& peer,
                                              std::chrono::steady_clock::time_point start);
    struct DispatchOutcome {
        int route = -1;
        bool cleaned = false;  // the exchange's path is the cleaned one
    };
    boost::asio::awaitable<http::message_generator> dispatch(HttpExchange& ex, DispatchOutcome& outcome);
    boost::asio::awaitable<boost::system::error_code> writeAnswer(boost::beast::tcp_stream& stream,
                                                                   http::message_generator msg,
                                                                   const http::request<http::string_body>& req,
                                                                   const boost::asio::ip::address& peer,
                                                                   const HttpExchange& ex, DispatchOutcome outcome,
                                                                   std::chrono::steady_clock::time_point start);
    boost::asio::awaitable<boost::system::error_code> writeObserved(boost::beast::tcp_stream& stream,
                                                                     http::message_generator msg,
                                                                     const http::request<http::string_body>& req,
                                                                     const boost::asio::ip::address& peer,
                                                                     std::string_view path, int route,
                                                                     std::chrono::steady_clock::time_point start);

    boost::asio::any_io_executor connectionExecutor();

    boost::asio::io_context& ioc_;
    bool strands_;
    HttpLimits limits_;
    std::vector<Route> routes_;
    // On a strand of its own when there are several I/O threads: the accept
    // loop and stop() both use it there.
    boost::asio::ip::tcp::acceptor acceptor_;
    // Shared with every session: a session frame destroyed with the
    // io_context, after the server itself, still counts itself out safely.
    struct Counts {
        std::atomic<std::size_t> connections{0};
        std::atomic<std::size_t> inFlight{0};
    };
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
    std::atomic<bool> stopping_{false};
    HttpObserver observer_;
    std::string idPrefix_;  // random per server, so ids of two runs of the process differ
    std::atomic<std::uint64_t> nextId_{0};
};

}  // namespace strovik
