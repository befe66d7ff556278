// The whole HTTP service started in-process on an ephemeral loopback port,
// and a small blocking client that speaks raw bytes to it.
#pragma once

#include "platform/http_server.hpp"
#include "service/app.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace strovik::test {

class ServiceFixture {
public:
    // cfg is used as given, except that missing icon paths go to a fresh
    // temporary directory.
    explicit ServiceFixture(Config cfg = {});
    ~ServiceFixture();

    unsigned short port() const { return port_; }
    App& app() { return app_; }
    HttpServer& server() { return *server_; }
    const std::filesystem::path& tempDir() const { return dir_; }

    // POSTs a JSON body to /mc/status and returns the whole raw answer.
    std::string postStatus(const std::string& body);

private:
    std::filesystem::path dir_;
    App app_;
    boost::asio::io_context ioc_;
    std::unique_ptr<HttpServer> server_;
    std::vector<std::thread> threads_;
    unsigned short port_ = 0;
};

// Sends `bytes` to 127.0.0.1:port and reads until the peer closes or
// `timeout` passes; returns everything read.
std::string rawExchange(unsigned short port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

struct ParsedResponse {
    int status = 0;
    std::string headers;  // raw header block
    std::string body;
    std::string header(const std::string& name) const;  // case-insensitive, first match
};
// Parses one response (Content-Length or close-delimited).
ParsedResponse parseResponse(const std::string& raw);

// With STROVIK_ANSWER_DUMP_DIR set, every status answer the tests receive is
// also written there, one file each, for the schema check that runs after
// them; `raw` is the whole answer as received.
void dumpAnswer(const std::string& raw);

// A fresh empty directory under the system's temporary directory.
std::filesystem::path makeTempDir(const std::string& prefix);

}  // namespace strovik::test
