/*
 * Sends HTTP requests through one reused curl easy handle per Client. send checks the URL, resets
 * the handle, builds the header list and fills a Transfer. on_write and on_progress share that
 * Transfer during curl_easy_perform. The callbacks record why they stopped in flags, because curl
 * only sees a short write or a nonzero return. classify then turns those flags and the curl code
 * into a Failure kind. The shared handle means requests on one client must not overlap.
 */
#include "http.h"

#include "log.h"
#include "nolu/version.h"
#include "unique_fd.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace nolu::http {
namespace {

using CurlEasy = std::unique_ptr<CURL, ReleaseWith<curl_easy_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, ReleaseWith<curl_slist_free_all>>;
using CurlUrl = std::unique_ptr<CURLU, ReleaseWith<curl_url_cleanup>>;
// Deleter for strings that curl allocates, such as the scheme from curl_url_get; these go back
// through curl_free.
struct CurlText {
    void operator()(char* text) const noexcept { curl_free(text); }
};

// call_once makes curl_global_init run exactly once, even when several threads create clients or
// check URLs at the same time.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares byte by byte and folds only A–Z. For example, "Expect" matches "expect", but non-ASCII
// bytes must be identical.
bool same_ascii_lower(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// What the curl callbacks share with send(); they run inside curl_easy_perform.
struct Transfer {
    // Points at send's argument and is valid only while send runs.
    Request const* request = nullptr;
    CURL* easy = nullptr;
    // Set by the first on_write call, so the head is announced once. send also reads it to tell a
    // followed redirect from the final reply.
    bool head_seen = false;
    std::size_t max_body_bytes = 0;
    // Body bytes counted before the limit check, including the piece that crossed it.
    std::uint64_t received = 0;
    std::string body;
    // too_large, aborted and stalled let classify name the cause that curl reports only as a write
    // error or a callback abort.
    bool too_large = false;
    bool aborted = false;
    std::chrono::milliseconds stall_timeout { 0 };
    std::uint64_t last_received = 0;
    // Starts at construction, so the stall clock also covers the wait before the first byte.
    std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
    bool stalled = false;
};

// True once no body byte has come for the stall time-out.
bool has_stalled(Transfer& transfer, std::uint64_t received) {
    // A zero time-out disables the check.
    if (transfer.stall_timeout.count() == 0) return false;
    auto const now = std::chrono::steady_clock::now();
    // Any change in the received count restarts the clock.
    if (received != transfer.last_received) {
        transfer.last_received = received;
        transfer.last_change = now;
        return false;
    }
    return now - transfer.last_change >= transfer.stall_timeout;
}

std::string stall_text(std::chrono::milliseconds timeout) {
    // For example, 30000 ms reads "30 s" and 1500 ms reads "1500 ms".
    if (timeout.count() % 1000 == 0) return "no data received for " + std::to_string(timeout.count() / 1000) + " s";
    return "no data received for " + std::to_string(timeout.count()) + " ms";
}

// The body's first piece comes after the last header block, so status and length are final.
bool announce_head(Transfer const& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // curl reports -1 when no length was announced; both that and 0 reach on_head as 0.
    return transfer.request->on_head(status, length > 0 ? static_cast<std::uint64_t>(length) : 0);
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const bytes = size * count;
    try {
        // Runs only on the first piece. An empty body never calls on_write, so on_head is never
        // called for one.
        if (!transfer.head_seen) {
            transfer.head_seen = true;
            // Returning fewer bytes than given makes curl end the transfer with an error.
            if (transfer.request->on_head && !announce_head(transfer)) {
                transfer.aborted = true;
                return 0;
            }
        }
        transfer.received += bytes;
        // Checked before the piece is kept, so a stored body never passes the limit. With a
        // 1000-byte limit, 900 bytes followed by a 200-byte piece gives 1100, and that piece is
        // dropped.
        if (transfer.max_body_bytes != 0 && transfer.received > transfer.max_body_bytes) {
            transfer.too_large = true;
            return 0;
        }
        if (transfer.request->on_body) {
            if (!transfer.request->on_body(std::string_view(data, bytes))) {
                transfer.aborted = true;
                return 0;
            }
        } else {
            transfer.body.append(data, bytes);
        }
        return bytes;
    } catch (std::exception const& e) {
        log::warn("[http] 受信処理で例外: {}", e.what());
    } catch (...) {
        log::err("[http] 受信処理で例外");
    }
    transfer.aborted = true;
    return 0;
}

// The two unnamed arguments are the upload counts, which are not used. A nonzero return makes curl
// stop with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        // The stall check comes first, so a stall is reported even when the caller's sink would
        // accept.
        if (has_stalled(transfer, static_cast<std::uint64_t>(now))) {
            transfer.stalled = true;
            return 1;
        }
        // Having no sink means keep going.
        if (!transfer.request->on_progress
            || transfer.request->on_progress(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total)))
            return 0;
    } catch (std::exception const& e) {
        log::warn("[http] 進捗処理で例外: {}", e.what());
    } catch (...) {
        log::err("[http] 進捗処理で例外");
    }
    transfer.aborted = true;
    return 1;
}

// The flags are checked before the code because each one surfaces as a generic curl error.
// Too-large wins over stalled, and stalled wins over aborted.
Failure::Kind classify(CURLcode code, Transfer const& transfer) {
    if (transfer.too_large) return Failure::Kind::TooLarge;
    if (transfer.stalled) return Failure::Kind::Stalled;
    if (transfer.aborted) return Failure::Kind::Aborted;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Failure::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Failure::Kind::Connect;
    case CURLE_ABORTED_BY_CALLBACK: return Failure::Kind::Aborted;
    default: return Failure::Kind::Other;
    }
}

// Gives an Outcome with only the failure set.
Outcome fail(Failure failure) {
    Outcome outcome;
    outcome.failure = std::move(failure);
    return outcome;
}

}

// Options and the single easy handle, reused by every send.
struct Client::State {
    ClientOptions options;
    CurlEasy easy;
};

Client::Client(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(ClientOptions options) {
    init_curl_once();
    CurlEasy easy(curl_easy_init());
    if (!easy) return Error { "curl_easy_init failed" };
    // An empty agent is replaced by the program's own USER_AGENT.
    if (options.user_agent.empty()) options.user_agent = USER_AGENT;
    return Client(std::make_unique<State>(State { std::move(options), std::move(easy) }));
}

Result<void> check_url(std::string_view url) {
    init_curl_once();
    CurlUrl parsed(curl_url());
    if (!parsed) return Error { "curl_url failed" };
    // Without CURLU_GUESS_SCHEME a URL with no scheme is refused instead of becoming http.
    CURLUcode const rc = curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0);
    if (rc != CURLUE_OK) return Error { curl_url_strerror(rc) };
    char* raw_scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK)
        return Error { "URL has no scheme" };
    // Owns the curl-allocated scheme text so curl_free releases it on every return below.
    std::unique_ptr<char, CurlText> scheme(raw_scheme);
    std::string_view const name(scheme.get());
    if (!same_ascii_lower(name, "http") && !same_ascii_lower(name, "https"))
        return Error { "URL scheme \"" + std::string(name) + "\" is not allowed (http or https only)" };
    return {};
}

Outcome Client::send(Request const& request) {
    if (auto checked = check_url(request.url); !checked)
        return fail(Failure { Failure::Kind::BadUrl, 0, checked.error().message, std::nullopt });

    CURL* easy = m_state->easy.get();
    ClientOptions const& options = m_state->options;
    // Clears every option from the previous request, so each send starts from curl defaults.
    curl_easy_reset(easy);

    CurlList headers;
    bool has_expect = false;
    for (auto const& header : request.headers) {
        has_expect = has_expect || same_ascii_lower(header.name, "expect");
        // An empty value is written as "name;", which curl sends as a header with no value rather
        // than dropping it.
        std::string const line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        // On failure curl_slist_append returns null and leaves the list intact, so `headers` still
        // frees it.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) return fail(Failure { Failure::Kind::Other, CURLE_OUT_OF_MEMORY, "curl_slist_append failed", std::nullopt });
        (void)headers.release();
        headers.reset(grown);
    }
    // A server that never answers "100 Continue" would cost a second on every larger body.
    if (!has_expect) {
        // "Expect:" with nothing after the colon makes curl leave out its own Expect header.
        curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
        if (!grown) return fail(Failure { Failure::Kind::Other, CURLE_OUT_OF_MEMORY, "curl_slist_append failed", std::nullopt });
        (void)headers.release();
        headers.reset(grown);
    }

    Transfer transfer;
    transfer.request = &request;
    transfer.easy = easy;
    transfer.max_body_bytes = options.max_body_bytes;
    transfer.stall_timeout = options.stall_timeout;
    // Zero-filled, so an empty first byte means curl wrote no detail; the failure text then falls
    // back to curl_easy_strerror.
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Restricts both the first request and every followed redirect to http and https.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.redirects == Redirects::Follow ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    // A timeout of 0 means curl sets no limit.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // Keeps curl from using signals for its timeouts, which is needed when requests run on worker
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Set only when a size is configured; otherwise curl uses its own default.
    if (options.receive_buffer_bytes != 0)
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(options.receive_buffer_bytes));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // NOPROGRESS 0 turns the callback on. It is installed only when a sink or a stall limit needs
    // it.
    if (request.on_progress || options.stall_timeout.count() != 0) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    }

    // POST and PUT always get POSTFIELDS, so an empty body is still sent from memory with length
    // 0.
    bool const sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT";
    if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        // Any other verb, PUT included, is set as a custom request. The POSTFIELDS below then
        // carry its body.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (sends_body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    CURLcode const code = curl_easy_perform(easy);
    long status = 0;
    // Read even after a failure; it stays 0 when no reply status arrived.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* content_type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type);
    std::string const type_text = content_type ? content_type : "";
    // The handle keeps pointers to our locals; forget them before they go.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

    if (code != CURLE_OK) {
        Failure failure;
        failure.kind = classify(code, transfer);
        failure.curl_code = code;
        failure.text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
        if (failure.kind == Failure::Kind::TooLarge)
            failure.text = "reply body is larger than " + std::to_string(options.max_body_bytes) + " bytes";
        if (failure.kind == Failure::Kind::Stalled) failure.text = stall_text(options.stall_timeout);
        // The status of a redirect being followed belongs to a hop, not to the reply: the
        // failure came on the way to the reply (a next hop that refused, a TLS error there).
        bool const was_following = options.redirects == Redirects::Follow && status >= 300 && status <= 399
            && !transfer.head_seen;
        if (status != 0 && !was_following) failure.status = status;
        return fail(std::move(failure));
    }
    Outcome outcome;
    // The body is empty here when an on_body sink took it.
    outcome.reply = Reply { status, type_text, std::move(transfer.body) };
    return outcome;
}

}
