// The update check: the endpoint filled in, the URL policy and the server's answer.
#include "updater.h"

#include "core/http.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <memory>
#include <mutex>

namespace nolu::shell::updater {
namespace {

// Cap on the answer body given to the HTTP client; a larger answer comes back as a TooLarge
// failure, which check reports with its own message.
constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024;

// Deleter so a CURLU handle from curl_url is released with curl_url_cleanup when its unique_ptr
// goes, on every return path of check_update_url.
struct CurlUrlFree {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
// Deleter for strings libcurl allocates, which are freed with curl_free rather than delete.
struct CurlTextFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};

// Copies one part of a parsed URL into a std::string and frees curl's copy at once; a part the URL
// lacks, or any get error, gives nothing.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    std::unique_ptr<char, CurlTextFree> text(raw);
    return std::string(text.get());
}

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

Error check_error(std::string cause) { return Error { "アップデートの確認に失敗: " + std::move(cause) }; }

// A key that is absent or holds a non-string counts as missing: {"version": 2} gives nothing for
// "version".
std::optional<std::string> text_field(nlohmann::ordered_json const& answer, char const* key) {
    auto const found = answer.find(key);
    if (found == answer.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}

Result<void> check_update_url(std::string_view url, bool allow_loopback_http) {
    // curl_global_init runs once, before the first curl_url, whichever thread checks a URL first.
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
    Error const refused { "アップデートのURLが許可されていません（https のみ）: " + std::string(url) };
    // A string curl cannot parse as a URL is refused with the same message as a wrong scheme.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return refused;
    auto const scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    auto const host = url_part(parsed.get(), CURLUPART_HOST);
    // A URL without a host is refused even over https.
    if (!scheme || !host || host->empty()) return refused;
    if (*scheme == "https") return {};
    bool const loopback = *host == "127.0.0.1" || *host == "[::1]" || *host == "localhost";
    if (*scheme == "http" && allow_loopback_http && loopback) return {};
    return refused;
}

// Each placeholder is replaced everywhere it occurs; for example "/{{target}}/{{arch}}" with
// "linux" and "x86_64" gives "/linux/x86_64". Placeholders not named here stay as they are.
std::string endpoint_url(std::string endpoint, std::string_view target, std::string_view arch, std::string_view version) {
    replace_all(endpoint, "{{target}}", target);
    replace_all(endpoint, "{{arch}}", arch);
    replace_all(endpoint, "{{current_version}}", version);
    return endpoint;
}

std::string machine_arch() {
    utsname name {};
    // When uname fails the text "unknown" is used, and it goes into the endpoint and the expected
    // signed comment like any other name.
    if (::uname(&name) != 0) return "unknown";
    return name.machine;
}

Result<std::optional<Offer>> read_answer(long status, std::string_view body, std::string_view current_version) {
    // 204 means no update and gives an empty optional, not an error; every status other than 200
    // and 204 is an error naming the status.
    if (status == 204) return std::optional<Offer>();
    if (status != 200) return check_error("サーバーの応答が HTTP " + std::to_string(status) + " でした");
    // Parsed without exceptions: invalid JSON yields a discarded value, turned into an error on
    // the next line.
    auto answer = nlohmann::ordered_json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return check_error("サーバーの応答が JSON のオブジェクトではありません");
    auto version = text_field(answer, "version");
    auto url = text_field(answer, "url");
    auto signature = text_field(answer, "signature");
    if (!version || !url || !signature) return check_error("応答に version、url、signature のいずれかがありません");
    auto const order = compare_versions(*version, current_version);
    if (!order) return check_error("バージョンを読めません: " + *version);
    // A version equal to or older than the running one is no offer: "0.1.7" offered to 0.1.7 gives
    // nothing, as does any downgrade.
    if (*order <= 0) return std::optional<Offer>();

    Offer offer;
    // The handle shows the version without a leading "v", as the running one is shown.
    offer.version = (*version)[0] == 'v' || (*version)[0] == 'V' ? version->substr(1) : *version;
    offer.current_version = current_version;
    offer.notes = text_field(answer, "notes");
    offer.pub_date = text_field(answer, "pub_date");
    offer.url = std::move(*url);
    offer.signature = std::move(*signature);
    // The whole parsed answer is kept, including fields not read here.
    offer.raw = std::move(answer);
    return std::optional<Offer>(std::move(offer));
}

Result<std::optional<Offer>> check(Options const& options) {
    // The URL is filled in before it is checked, so the values substituted into the endpoint are
    // checked with it.
    std::string const url = endpoint_url(options.endpoint, TARGET, machine_arch(), options.current_version);
    if (auto allowed = check_update_url(url, options.allow_loopback_http); !allowed) return allowed.error();
    // Redirects are refused, so the reply comes from the URL just checked and not from a host it
    // points on to.
    auto client = http::Client::create({ "", options.check_timeout, MAX_ANSWER_BYTES, http::Redirects::Refuse });
    if (!client) return check_error(client.error().message);
    http::Request request;
    request.url = url;
    request.headers = { { "Accept", "application/json" } };
    auto const outcome = client->send(request);
    if (outcome.failure) {
        if (outcome.failure->kind == http::Failure::Kind::TooLarge)
            return check_error("サーバーの応答が大きすぎます");
        return check_error(outcome.failure->text);
    }
    auto offer = read_answer(outcome.reply->status, outcome.reply->body, options.current_version);
    // The download URL from the answer is held to the same https rule before the offer is handed
    // out, so a check never returns an offer whose url download would refuse.
    if (offer && *offer) {
        if (auto allowed = check_update_url((*offer)->url, options.allow_loopback_http); !allowed) return allowed.error();
    }
    return offer;
}

}
