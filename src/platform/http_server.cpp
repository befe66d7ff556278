#include "platform/http_server.hpp"

#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/socket_setup.hpp"
#include "platform/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <sodium.h>

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace strovik {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Request = http::request<http::string_body>;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

void closeStream(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

using HeadBuffers = http::message_generator::const_buffers_type;

// The status code of a serialised response, read from its first bytes
// ("HTTP/1.1 200 "): the answer is type-erased by then, and what goes on the
// wire is the truth anyway. 0 when the bytes are not a status line.
unsigned statusOf(const HeadBuffers& head) {
    char start[12];
    std::size_t got = 0;
    for (const auto& b : head) {
        const std::size_t take = std::min(sizeof start - got, b.size());
        std::memcpy(start + got, b.data(), take);
        got += take;
        if (got == sizeof start) break;
    }
    if (got < sizeof start || std::string_view(start, 7) != "HTTP/1.") return 0;
    unsigned code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (start[i] < '0' || start[i] > '9') return 0;
        code = code * 10 + static_cast<unsigned>(start[i] - '0');
    }
    return code;
}

// The head's buffers with `line` put right after the status line, where a
// header field may stand whatever the handler built.
std::vector<asio::const_buffer> withLineAfterStatus(const HeadBuffers& head, std::string_view line) {
    std::vector<asio::const_buffer> out;
    out.reserve(head.size() + 2);
    bool placed = false;
    for (const auto& b : head) {
        const char* p = static_cast<const char*>(b.data());
        const void* nl = placed ? nullptr : std::memchr(p, '\n', b.size());
        if (nl == nullptr) {
            out.push_back(b);
            continue;
        }
        const std::size_t upTo = static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1;
        out.emplace_back(p, upTo);
        out.emplace_back(line.data(), line.size());
        if (upTo < b.size()) out.emplace_back(p + upTo, b.size() - upTo);
        placed = true;
    }
    return out;
}

std::string_view withoutQuery(std::string_view target) { return target.substr(0, target.find('?')); }

asio::awaitable<http::message_generator> ready(http::message_generator msg) { co_return msg; }

}  // namespace

std::optional<BodyStatus> HttpExchange::bodyAtHand() {
    if (parser_.is_done()) return BodyStatus::ok;
    const auto len = parser_.content_length();
    if (!len || *len > limits_.maxBodyBytes || buffer_.size() < *len) return std::nullopt;
    if (beast::iequals(parser_.get()[http::field::expect], "100-continue")) return std::nullopt;
    parser_.body_limit(limits_.maxBodyBytes);
    boost::system::error_code ec;
    buffer_.consume(parser_.put(buffer_.data(), ec));
    if (ec == http::error::need_more) return std::nullopt;
    if (ec) return ec == http::error::body_limit ? BodyStatus::tooLarge : BodyStatus::failed;
    if (!parser_.is_done()) return std::nullopt;
    return BodyStatus::ok;
}

asio::awaitable<BodyStatus> HttpExchange::readBody() {
    if (parser_.is_done()) co_return BodyStatus::ok;
    auto len = parser_.content_length();
    if (len && *len > limits_.maxBodyBytes) co_return BodyStatus::tooLarge;
    parser_.body_limit(limits_.maxBodyBytes);
    const auto& req = parser_.get();
    auto expect = req[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(limits_.bodyTimeout);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(cont.data(), cont.size()), kAwait);
        if (ec) co_return BodyStatus::failed;
    }
    stream_.expires_after(limits_.bodyTimeout);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, kAwait);
    if (ec == http::error::body_limit) co_return BodyStatus::tooLarge;
    if (ec) co_return BodyStatus::failed;
    co_return BodyStatus::ok;
}

namespace {

// Watches a client while its answer is being worked out. Readiness waits
// with a plain handler cost no coroutine. A wait fires only on news from the
// socket, so whatever the client sends in the meantime (a pipelined request,
// a stray byte) is moved into the connection's buffer, where the next
// request finds it; the socket is then empty again, and the next wait fires
// on more bytes or on the hang-up itself, never in a busy loop.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
public:
    ClientWatch(tcp::socket& sock, beast::flat_buffer& buffer, std::shared_ptr<CancelSignal> cancel)
        : sock_(sock), buffer_(buffer), cancel_(std::move(cancel)) {}

    // Asio queues a readiness wait by asking the kernel anew for the
    // socket's state (an epoll modification, or a poll on io_uring), so
    // bytes or a hang-up that came before the wait fire it too: there is
    // nothing to look at before the first wake-up.
    void arm() {
        sock_.async_wait(tcp::socket::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& ec) { self->onReadable(ec); });
    }
    // The handler may still run after this (its completion can be queued
    // already); from now on it touches nothing but this object.
    void end() {
        over_ = true;
        boost::system::error_code ignored;
        sock_.cancel(ignored);
    }
    bool overflowed() const { return overflowed_; }

private:
    void onReadable(const boost::system::error_code& ec) {
        if (over_ || ec == asio::error::operation_aborted || gone_) return;
        if (ec || drainAndCheckGone()) return clientGone();
        arm();
    }
    void clientGone() {
        gone_ = true;
        if (cancel_) cancel_->raise();
    }
    // Moves what is waiting on the socket into the buffer; true when the
    // client has closed its side or the connection broke. Past what the
    // buffer may hold, further bytes are dropped and the connection is
    // marked to close after the answer.
    bool drainAndCheckGone() {
        // Bounded work per wake-up, so that a client sending without pause
        // cannot hold the thread.
        static constexpr std::size_t kMaxPerWake = 64 * 1024;
        char scratch[4096];
        for (std::size_t taken = 0; taken < kMaxPerWake;) {
            const std::size_t room = buffer_.max_size() - buffer_.size();
            void* into = scratch;
            std::size_t size = sizeof scratch;
            if (room > 0) {
                auto space = buffer_.prepare(std::min(room, sizeof scratch));
                into = space.data();
                size = space.size();
            }
            const ssize_t n = ::recv(sock_.native_handle(), into, size, MSG_DONTWAIT);
            if (n > 0) {
                if (room > 0) buffer_.commit(static_cast<std::size_t>(n));
                else overflowed_ = true;
                taken += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) return true;
            if (errno == EINTR) continue;
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
        // Bytes are still waiting; the client may have closed behind them.
        pollfd p{sock_.native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    tcp::socket& sock_;
    beast::flat_buffer& buffer_;
    std::shared_ptr<CancelSignal> cancel_;
    bool over_ = false;
    bool gone_ = false;
    bool overflowed_ = false;
};

}  // namespace

asio::awaitable<void> HttpExchange::watchingClient(asio::awaitable<void> op) {
    auto watch = std::make_shared<ClientWatch>(stream_.socket(), buffer_, cancel_);
    struct End {
        ClientWatch& w;
        bool& closeAfter;
        ~End() {
            w.end();
            if (w.overflowed()) closeAfter = true;
        }
    } end{*watch, closeAfterAnswer_};
    watch->arm();
    co_await std::move(op);
}

HttpServer::HttpServer(asio::io_context& ioc, HttpLimits limits, std::vector<Route> routes, unsigned ioThreads)
    : ioc_(ioc),
      strands_(ioThreads > 1),
      limits_(limits),
      routes_(std::move(routes)),
      acceptor_(strands_ ? asio::any_io_executor(asio::make_strand(ioc)) : asio::any_io_executor(ioc.get_executor())) {}

asio::any_io_executor HttpServer::connectionExecutor() {
    if (strands_) return asio::make_strand(ioc_);
    return ioc_.get_executor();
}

void HttpServer::observe(HttpObserver observer) {
    observer_ = std::move(observer);
    if (observer_.requestIds && idPrefix_.empty()) {
        std::uint32_t r = 0;
        if (initRandomSource()) randombytes_buf(&r, sizeof r);
        idPrefix_ = fmt::format("{:08x}", r);
    }
}

asio::awaitable<boost::system::error_code> HttpServer::writeObserved(beast::tcp_stream& stream,
                                                                     http::message_generator msg, const Request& req,
                                                                     const asio::ip::address& peer,
                                                                     std::string_view path, int route,
                                                                     std::chrono::steady_clock::time_point start) {
    std::string id;
    std::string idLine;
    if (observer_.requestIds) {
        id = fmt::format("{}{:08x}", idPrefix_, static_cast<std::uint32_t>(nextId_.fetch_add(1, std::memory_order_relaxed)));
        idLine = "X-Request-Id: " + id + "\r\n";
    }
    unsigned status = 0;
    std::uint64_t bytes = 0;
    boost::system::error_code ec;
    // What beast's own write of a generator does, with a look at the head.
    for (bool first = true; !msg.is_done(); first = false) {
        const HeadBuffers buffers = msg.prepare(ec);
        if (ec) break;
        const std::size_t size = asio::buffer_size(buffers);
        if (first) status = statusOf(buffers);
        std::size_t n = 0;
        if (first && !idLine.empty()) {
            const std::vector<asio::const_buffer> head = withLineAfterStatus(buffers, idLine);
            auto [wec, wn] = co_await asio::async_write(stream, head, kAwait);
            ec = wec;
            bytes += wn;
            n = size;
        } else {
            auto [wec, wn] = co_await asio::async_write(stream, buffers, kAwait);
            ec = wec;
            bytes += wn;
            n = wn;
        }
        if (ec) break;
        msg.consume(n);
    }
    const auto method = req.method_string();
    observer_.answered(HttpAccess{id, peer,
                                  std::string_view(method.data(), method.size()), path, route, status, bytes,
                                  std::chrono::steady_clock::now() - start});
    co_return ec;
}

std::optional<std::string> HttpServer::listen(const tcp::endpoint& ep) {
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // Connections are taken without blocking, as many as are queued.
    if (!ec) acceptor_.native_non_blocking(true, ec);
    if (ec) {
        return "listen tcp " + joinHostPort(ep.address().to_string(), std::int64_t{ep.port()}) + ": " + ec.message();
    }
    return std::nullopt;
}

tcp::endpoint HttpServer::localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

void HttpServer::stop() {
    stopping_ = true;
    // On the accept loop's own executor: closing the acceptor while another
    // thread starts an accept on it is a data race.
    asio::post(acceptor_.get_executor(), [this] {
        boost::system::error_code ec;
        acceptor_.close(ec);
    });
}

asio::awaitable<std::optional<std::string>> HttpServer::serve() {
    // The caller may run this on any executor; the loop itself runs on the
    // acceptor's, beside stop().
    co_return co_await asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> HttpServer::acceptLoop() {
    for (;;) {
        tcp::socket socket(connectionExecutor());
        tcp::endpoint peer;
        const boost::system::error_code ec = co_await acceptNonBlocking(acceptor_, socket, peer);
        if (stopping_) co_return std::nullopt;
        if (ec) {
            // Out of descriptors or a connection that died in the queue:
            // back off briefly, as a busy server should, and go on.
            if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
                ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM) {
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
                co_await t.async_wait(kAwait);
                continue;
            }
            co_return "accept: " + ec.message();
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, session(std::move(socket), peer.address()), asio::detached);
    }
}

asio::awaitable<void> HttpServer::session(tcp::socket socket, asio::ip::address peer) {
    const std::shared_ptr<Counts> counts = counts_;  // first local: destroyed last
    struct Counter {
        std::atomic<std::size_t>& n;
        explicit Counter(std::atomic<std::size_t>& c) : n(c) { ++n; }
        ~Counter() { --n; }
    } counted(counts->connections);
    beast::tcp_stream stream(std::move(socket));
    if (counts->connections.load() > limits_.maxConnections) {
        closeStream(stream);
        co_return;
    }
    try {
        beast::flat_buffer buffer(limits_.maxHeaderBytes + 1024);
        bool first = true;
        // No stop check here: a kept-alive connection whose answer was still
        // on its way when the stop came would otherwise close without a word,
        // or not, depending on thread timing. Each connection gets one more
        // answer, which then closes it (`keep` below).
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
            parser.body_limit(boost::none);  // checked against the declared length before reading

            if (!first && buffer.size() == 0) {
                // An idle keep-alive connection waits for its next first byte.
                stream.expires_after(limits_.idleTimeout);
                auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
                if (ec) break;
                buffer.commit(n);
            }
            first = false;
            stream.expires_after(limits_.headerTimeout);
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait);
            const auto start = std::chrono::steady_clock::now();
            if (ec) {
                co_await refuseHeader(stream, ec, parser.get(), peer, start);
                break;
            }

            ++counts->inFlight;
            struct Done {
                std::atomic<std::size_t>& n;
                ~Done() { --n; }
            } done{counts->inFlight};
            HttpExchange ex(stream, buffer, parser, limits_, std::make_shared<CancelSignal>(), peer);
            DispatchOutcome outcome;
            http::message_generator msg = co_await dispatch(ex, outcome);
            bool keep = msg.keep_alive() && parser.is_done() && !stopping_ && !ex.closeAfterAnswer();
            stream.expires_after(limits_.writeTimeout);
            const boost::system::error_code wec =
                co_await writeAnswer(stream, std::move(msg), parser.get(), peer, ex, outcome, start);
            if (wec && ex.onWriteError) ex.onWriteError(wec.message());
            if (wec || !keep) break;
        }
    } catch (const std::exception& e) {
        logf("http session error: {}", e.what());
    }
    closeStream(stream);
}

namespace {

asio::awaitable<boost::system::error_code> writePlain(beast::tcp_stream& stream, http::message_generator msg) {
    auto [ec, n] = co_await beast::async_write(stream, std::move(msg), kAwait);
    co_return ec;
}

}  // namespace

// Not a coroutine: the write's own is made only while it writes, and the
// session's frame, which every connection keeps, has no room for it.
asio::awaitable<boost::system::error_code> HttpServer::writeAnswer(beast::tcp_stream& stream,
                                                                   http::message_generator msg, const Request& req,
                                                                   const asio::ip::address& peer,
                                                                   const HttpExchange& ex, DispatchOutcome outcome,
                                                                   std::chrono::steady_clock::time_point start) {
    if (!observer_.answered) return writePlain(stream, std::move(msg));
    const auto target = req.target();
    const std::string_view path =
        outcome.cleaned ? std::string_view(ex.path) : withoutQuery(std::string_view(target.data(), target.size()));
    return writeObserved(stream, std::move(msg), req, peer, path, outcome.route, start);
}

asio::awaitable<void> HttpServer::refuseHeader(beast::tcp_stream& stream, boost::system::error_code ec,
                                              const Request& partial, const asio::ip::address& peer,
                                              std::chrono::steady_clock::time_point start) {
    std::optional<http::message_generator> refusal;
    if (ec == http::error::header_limit) {
        refusal.emplace(closingError(Request(), http::status::request_header_fields_too_large,
                                     "431 Request Header Fields Too Large"));
    } else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
               ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        refusal.emplace(closingError(Request(), http::status::bad_request, "400 Bad Request"));
    }
    if (!refusal) co_return;
    stream.expires_after(limits_.writeTimeout);
    if (observer_.answered) {
        const auto target = partial.target();
        co_await writeObserved(stream, std::move(*refusal), partial, peer,
                               withoutQuery(std::string_view(target.data(), target.size())), -1, start);
    } else {
        co_await beast::async_write(stream, std::move(*refusal), kAwait);
    }
}

// Not a coroutine: the route's handler is the only frame that waits, and an
// answer known at once is handed over ready.
asio::awaitable<http::message_generator> HttpServer::dispatch(HttpExchange& ex, DispatchOutcome& outcome) {
    const Request& req = ex.request();
    std::string_view target(req.target().data(), req.target().size());
    if (target.starts_with("http://") || target.starts_with("https://")) {
        auto u = boost::urls::parse_absolute_uri(target);
        if (!u) return ready(finish(textResponse(req, http::status::bad_request, "400 Bad Request"), req));
        auto p = u->encoded_path();
        auto q = u->encoded_query();
        std::string rebuilt(p.empty() ? "/" : std::string_view(p.data(), p.size()));
        if (u->has_query()) rebuilt.append("?").append(q.data(), q.size());
        // Re-run on the origin form.
        target = {};
        ex.path = std::move(rebuilt);
    }
    std::string_view raw = target.empty() ? std::string_view(ex.path) : target;
    // Owned: for an absolute-form target `raw` points into ex.path, which
    // takes the cleaned path before a redirect is built.
    std::string query;
    if (auto q = raw.find('?'); q != std::string_view::npos) {
        query = raw.substr(q + 1);
        raw = raw.substr(0, q);
    }
    if (raw.empty() || raw.front() != '/')
        return ready(closingError(req, http::status::bad_request, "400 Bad Request"));
    auto decoded = percentDecode(raw);
    if (!decoded) return ready(closingError(req, http::status::bad_request, "400 Bad Request"));

    std::string clean = cleanRequestPath(*decoded);
    if (clean != *decoded) return ready(permanentRedirect(req, clean, query));
    ex.path = std::move(clean);
    outcome.cleaned = true;

    for (std::size_t i = 0; i < routes_.size(); ++i) {
        const Route& r = routes_[i];
        bool prefix = r.pattern.size() > 1 && r.pattern.back() == '/';
        if (!prefix) {
            if (ex.path == r.pattern) {
                outcome.route = static_cast<int>(i);
                return r.handler(ex);
            }
            continue;
        }
        if (ex.path.starts_with(r.pattern)) {
            outcome.route = static_cast<int>(i);
            ex.remainder = percentEncodePath(std::string_view(ex.path).substr(r.pattern.size()));
            return r.handler(ex);
        }
        if (ex.path == std::string_view(r.pattern).substr(0, r.pattern.size() - 1)) {
            outcome.route = static_cast<int>(i);
            return ready(permanentRedirect(req, r.pattern, query));
        }
    }
    return ready(notFound(req));
}

}  // namespace strovik
