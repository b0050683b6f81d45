// save_and_send: the blank check, the local file, then the request and its error mapping.
#include "report/report.h"

#include "core/file_write.h"
#include "core/http.h"
#include "core/log.h"
#include "core/utf8.h"
#include "nolu/version.h"
#include "storage/event_log.h"

#include <fmt/format.h>

#include <system_error>

namespace nolu::report {
namespace {

// The cause of a report that was saved but not sent, or nothing when the server took it.
std::optional<std::string> send(std::string body, Destination const& destination) {
    http::ClientOptions options;
    options.user_agent = USER_AGENT;
    options.timeout = destination.timeout;
    // Only an error answer's body is read, and only this much of it.
    options.max_body_bytes = MAX_ERROR_BODY_BYTES;
    options.redirects = http::Redirects::Refuse;
    auto client = http::Client::create(std::move(options));
    if (!client) return client.error().message;

    http::Request request;
    request.method = "POST";
    request.url = destination.api_base + "/api/report";
    request.headers.push_back({ "Content-Type", "application/json" });
    request.body = std::move(body);
    http::Outcome const outcome = client->send(request);

    long status = 0;
    std::string answer;
    if (outcome.failure) {
        // With the status in, a body that broke off or ran past the bound counts as none.
        if (!outcome.failure->status || *outcome.failure->status == 0)
            return fmt::format("サーバーに接続できません: {}", outcome.failure->text);
        status = *outcome.failure->status;
    } else {
        status = outcome.reply->status;
        answer = outcome.reply->body;
    }
    if (status >= 200 && status <= 299) return std::nullopt;

    auto const parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object())
        if (auto const error = parsed.find("error"); error != parsed.end() && error->is_string())
            return error->get<std::string>();
    return fmt::format("HTTP {} {}", status, http::reason_phrase(status));
}

}

Result<std::string> save_and_send(Report const& report, std::string_view stamp, std::string const& created_at,
    std::optional<storage::Diagnostics> const& diagnostics, Destination const& destination) {
    std::string const name = "report-" + safe_stamp(stamp) + ".json";
    if (utf8::trim(report.message).empty()) return Error { "内容が空です" };

    std::error_code ec;
    std::filesystem::create_directories(destination.folder, ec);
    if (ec) return Error { "保存先の作成に失敗: " + ec.message() };
    std::filesystem::path const path = destination.folder / name;
    if (auto saved = replace_file(path, report_file_text(report, created_at, diagnostics)); !saved)
        return Error { "報告の保存に失敗: " + saved.error().message };

    auto const cause = send(report_request_body(report, created_at, diagnostics), destination);
    if (!cause) return std::string(SENT_TEXT);
    log::warn("[report] 送信に失敗（手元には保存済み）: {}", *cause);
    storage::record_event(fmt::format("report: 送信に失敗 {}", *cause));
    return Error { fmt::format("送信できませんでした（{}）。内容は手元に保存しました: {}", *cause, path.string()) };
}

}
