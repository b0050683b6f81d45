#pragma once
// A small HTTP client on libcurl for every HTTPS user (AI requests, downloads, reports).
// Only http and https URLs are accepted (no scheme guessing), TLS verification stays on,
// proxies come from the environment (http_proxy, https_proxy, no_proxy, all_proxy).
#include "result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::http {

enum class Redirects {
    Refuse,  // a 3xx reply is returned as it is
    // Followed within http/https, at most 5 hops. curl drops Authorization and Cookie on a
    // hop to another host, but every other request header goes along: send no secret in one.
    Follow,
};

struct ClientOptions {
    std::string user_agent;                      // empty: the program's own ("NOLU/x.y.z")
    std::chrono::milliseconds timeout { 0 };     // the whole exchange; 0: no limit
    std::size_t max_body_bytes = 0;              // 0: no limit; a longer body is Kind::TooLarge
    Redirects redirects = Redirects::Refuse;
    std::size_t receive_buffer_bytes = 0;        // 0: curl's own (16 KiB); larger suits big bodies
    // Ends the exchange (Kind::Stalled) when no body byte has come for this long, the wait for
    // the reply included; checked about once a second. 0: no limit.
    std::chrono::milliseconds stall_timeout { 0 };
};

struct Header {
    std::string name;
    std::string value;
};

// Called with each piece of the reply body; false stops the transfer (Kind::Aborted).
using BodySink = std::function<bool(std::string_view chunk)>;
// Called as bytes arrive: received so far and the announced total (0 when unknown); a total
// the server announced is given before the first piece of the body. false stops the transfer
// (Kind::Aborted).
using ProgressSink = std::function<bool(std::uint64_t received, std::uint64_t total)>;
// Called once before the first piece of the final reply's body (never for an empty body)
// with its status and the announced content length (0 when none); false stops the
// transfer (Kind::Aborted).
using HeadSink = std::function<bool(long status, std::uint64_t content_length)>;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;              // sent when not empty, or always for POST and PUT
    BodySink on_body;              // when set, the body goes here instead of Reply::body
    ProgressSink on_progress;
    HeadSink on_head;
};

struct Reply {
    long status = 0;
    std::string content_type;      // as the server sent it, possibly empty
    std::string body;              // empty when a BodySink took it
};

struct Failure {
    enum class Kind {
        Timeout,    // the time limit ran out
        Stalled,    // nothing arrived for stall_timeout
        Connect,    // no connection: name lookup or connecting failed
        TooLarge,   // the body passed max_body_bytes
        Aborted,    // a callback stopped the transfer
        BadUrl,     // not an absolute http or https URL
        Other,
    };
    Kind kind = Kind::Other;
    int curl_code = 0;             // CURLcode, or 0 when curl never ran
    std::string text;              // English text from curl or the URL check
    // The status when the final reply had begun; never that of a redirect being followed,
    // so a next hop that cannot be reached has none.
    std::optional<long> status;
};

// Exactly one of `reply` and `failure` is set.
struct Outcome {
    std::optional<Reply> reply;
    std::optional<Failure> failure;
};

// One curl easy handle with its options; move-only. Requests on one client run one at a time.
class Client {
public:
    [[nodiscard]] static Result<Client> create(ClientOptions options);
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    Outcome send(Request const& request);

private:
    struct State;
    explicit Client(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// The standard reason phrase of an HTTP status ("Not Found"), "<unknown status code>" else.
std::string_view reason_phrase(long status);

// Checks that `url` is an absolute http or https URL; the error text says why not.
Result<void> check_url(std::string_view url);

}
