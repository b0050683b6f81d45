#pragma once
// A loopback HTTP server for tests (tests/support/http_server.py): replies scripted by the
// test, every request recorded. Only 127.0.0.1, on a port the system picks.
#include "support.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolu::test {

struct HttpRoute {
    std::string method;  // empty: any method
    std::string path;    // empty: any path (the query is not compared)
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double delay_seconds = 0;      // before the status line
    std::size_t chunk_size = 0;    // 0: the body in one write
    double chunk_delay_seconds = 0;
    bool send_length = true;                // false: no Content-Length, the body ends with the connection
    std::optional<std::size_t> cut_after {};   // the connection drops after this many body bytes
    std::string body_file {};                  // streamed as the body instead of `body`
    std::vector<std::size_t> chunk_sizes {};   // the first pieces of the body; then chunk_size
    bool held = false;                         // the answer waits until release(), then `delay_seconds`
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (compared without case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpServer {
public:
    explicit HttpServer(std::vector<HttpRoute> routes = {});
    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;
    // Replaces the routes; the next request already sees them.
    void set_routes(std::vector<HttpRoute> const& routes);
    std::vector<RecordedRequest> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Lets the held answers go, those waiting and any to come.
    void release();

private:
    TempDir m_dir;
    Service m_service;
    int m_port = 0;
};

// A loopback port that nothing listens on (bound, read back and closed again).
int refused_loopback_port();

// A chat-completions provider's answer `content`; a held answer waits for HttpServer::release().
HttpRoute chat_answer(std::string const& content, bool held = false);
inline constexpr bool HELD = true;

}
