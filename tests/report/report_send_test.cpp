// save_and_send against a loopback server: the saved file, the exact request, the causes.
#include "report/report.h"

#include "storage/event_log.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace nolu::report {
namespace {

using namespace std::chrono_literals;
using test::HttpRoute;
using test::HttpServer;
using test::TempDir;

// Every save_and_send call and the expected file text use this same creation time, so the saved
// file can be compared byte for byte.
constexpr char const CREATED_AT[] = "2026-01-02T03:04:05.000Z";
// The fields are message, steps, email and include_diagnostics, in that order, as the expected
// request body shows; false means no diagnostics go with the report.
Report const SAMPLE { "落ちます", "1. 起動", "a@b.c", false };

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a plain 0600 file gives exactly 0600u. A failed stat gives 0, so a missing file fails
// the mode check instead of reading garbage.
unsigned mode_of(std::filesystem::path const& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The file holds exactly what the report should, readable by its owner only.
void expect_saved(std::filesystem::path const& path, Report const& report) {
    // An ASSERT in a void helper returns only from the helper, so the calling test goes on with
    // its own checks after a failure here.
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
    // The expected content comes from report_file_text with no diagnostics, matching the
    // std::nullopt that every save_and_send call here passes.
    EXPECT_EQ(test::read_file(path), report_file_text(report, CREATED_AT, std::nullopt));
    EXPECT_EQ(mode_of(path), 0600u);
}

// Sending must save the file and also post exactly one request with the fixed headers and a
// byte-exact JSON body.
TEST(ReportSend, AcceptedReportIsPostedExactlyAndSavedFirst) {
    HttpServer server({ { "POST", "/api/report", 200, {}, "accepted" } });
    TempDir dir;
    // The options hold the reports folder and the server base; the stamp argument becomes the file
    // name report-<stamp>.json, as the check on the saved path shows.
    auto answer = save_and_send(SAMPLE, "20260102-030405", CREATED_AT, std::nullopt, { dir / "reports", server.url() });
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "送信しました。ありがとうございます。");
    expect_saved(dir / "reports/report-20260102-030405.json", SAMPLE);

    // Exactly one request is expected, so an accepted report is never retried or posted twice.
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/report");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "NOLU/0.1.7");
    // The body has no whitespace and its keys are sorted at both levels: created_at, diagnostics,
    // report, then email, include_diagnostics, message, steps. Any change in key order or spacing
    // fails this exact comparison.
    EXPECT_EQ(requests[0].body, R"({"created_at":"2026-01-02T03:04:05.000Z","diagnostics":null,)"
                                R"("report":{"email":"a@b.c","include_diagnostics":false,"message":"落ちます","steps":"1. 起動"}})");
}

// Every failure must still leave the file saved. The error message wraps a cause between a fixed
// opening text and a closing text that names the saved path.
TEST(ReportSend, UnsentReportStaysSavedAndNamesTheCause) {
    struct Case {
        char const* name;
        std::vector<HttpRoute> routes;
        bool closed_port;
        std::string cause;  // the whole cause, or its beginning when it ends with ": "
    };
    // This body is valid JSON with a string error, but at over 70 KiB it is larger than the client
    // reads. The expected cause therefore falls back to the status line rather than the error
    // text.
    std::string const long_error = R"({"error":")" + std::string(70 * 1024, 'x') + R"("})";
    // These cases fix how the cause is chosen. A string "error" field is used as it stands, even
    // when empty. A non-string error, an HTML page, an unfollowed redirect or an oversized body
    // gives "HTTP <code> <reason>". A refused or unanswered connection gives a fixed text ending
    // in ": ", followed by the client's own error text.
    Case const cases[] = {
        { "error text", { { "POST", "/api/report", 400, {}, R"({"error":"メッセージが長すぎます"})" } }, false,
            "メッセージが長すぎます" },
        { "empty error text", { { "POST", "/api/report", 422, {}, R"({"error":""})" } }, false, "" },
        { "error not a text", { { "POST", "/api/report", 400, {}, R"({"error":5})" } }, false, "HTTP 400 Bad Request" },
        { "html page", { { "POST", "/api/report", 500, { { "Content-Type", "text/html" } }, "<html>oops</html>" } },
            false, "HTTP 500 Internal Server Error" },
        { "redirect not followed", { { "POST", "/api/report", 302, { { "Location", "/elsewhere" } }, "" } }, false,
            "HTTP 302 Found" },
        { "error body past the bound", { { "POST", "/api/report", 503, {}, long_error } }, false,
            "HTTP 503 Service Unavailable" },
        { "closed port", {}, true, "サーバーに接続できません: " },
        { "no answer in time", { { "POST", "/api/report", 200, {}, "late", 30 } }, false, "サーバーに接続できません: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server(c.routes);
        // For the closed-port case the base points at a loopback port that refuses connections, so
        // the empty-route server is never contacted.
        std::string const base = c.closed_port ? "http://127.0.0.1:" + std::to_string(test::refused_loopback_port()) : server.url();
        TempDir dir;
        // The third option is the 1500 ms timeout that the no-answer-in-time case relies on. The
        // stamp "s" makes the file report-s.json.
        auto answer = save_and_send(SAMPLE, "s", CREATED_AT, std::nullopt, { dir / "reports", base, 1500ms });
        std::filesystem::path const saved = dir / "reports/report-s.json";
        // The file is checked before the failed answer, because it must exist whatever went wrong
        // with sending.
        expect_saved(saved, SAMPLE);
        ASSERT_FALSE(answer);
        // The message is prefix, then cause, then suffix. For example, the redirect case must read
        // exactly the opening text, then "HTTP 302 Found", then the closing text with
        // <dir>/reports/report-s.json.
        std::string const prefix = "送信できませんでした（" + c.cause;
        std::string const suffix = "）。内容は手元に保存しました: " + saved.string();
        std::string const& message = answer.error().message;
        EXPECT_TRUE(message.starts_with(prefix)) << message;
        EXPECT_TRUE(message.ends_with(suffix)) << message;
        // Only connection causes end in ": ". For those, the client's own error text sits between
        // the cause and the suffix, so the message must be strictly longer than prefix plus
        // suffix.
        if (!c.cause.ends_with(": ")) EXPECT_EQ(message, prefix + suffix);
        else EXPECT_GT(message.size(), prefix.size() + suffix.size()) << "the client's own text is missing";
        // The failure is also written to the process-wide event log. Its newest entry is the fixed
        // label followed by the cause, which is cut out of the message by dropping the opening
        // text's length from the front and the suffix from the back.
        auto const events = storage::recent_events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "report: 送信に失敗 " + message.substr(std::string("送信できませんでした（").size(),
            message.size() - std::string("送信できませんでした（").size() - suffix.size()));
    }
}

// A report whose message is only whitespace is refused before any folder is made. The whitespace
// here includes the ideographic space and CRLF.
TEST(ReportSend, NothingIsSavedOrSentForABlankMessageOrAnUnusableFolder) {
    HttpServer server({ { "POST", "/api/report", 200, {}, "" } });
    TempDir dir;
    auto blank = save_and_send({ " \n\t　\r\n", "steps", "", false }, "s", CREATED_AT, std::nullopt, { dir / "reports", server.url() });
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "内容が空です");
    EXPECT_FALSE(std::filesystem::exists(dir / "reports"));

    // A regular file named "taken" makes creating "taken/reports" fail, which gives the
    // folder-creation error.
    test::write_file(dir / "taken", "a file where the folder should be");
    auto no_folder = save_and_send(SAMPLE, "s", CREATED_AT, std::nullopt, { dir / "taken/reports", server.url() });
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().message.starts_with("保存先の作成に失敗: ")) << no_folder.error().message;

    // A folder in the file's place cannot be replaced, even by root.
    std::filesystem::create_directories(dir / "reports/report-s.json/inside");
    // The reports folder exists but a directory occupies report-s.json, so writing the file itself
    // fails with the save error.
    auto no_file = save_and_send(SAMPLE, "s", CREATED_AT, std::nullopt, { dir / "reports", server.url() });
    ASSERT_FALSE(no_file);
    EXPECT_TRUE(no_file.error().message.starts_with("報告の保存に失敗: ")) << no_file.error().message;
    // None of the three refused calls may reach the server, because saving happens before sending.
    EXPECT_TRUE(server.requests().empty());
    // No temporary file is left behind.
    std::size_t entries = 0;
    // Every entry is counted, so the blocking report-s.json directory must be the only one; any
    // stray file would make the count two.
    for (auto const& entry : std::filesystem::directory_iterator(dir / "reports")) entries += entry.exists();
    EXPECT_EQ(entries, 1u);
}

// Two reports whose stamps differ only by slashes must end up as one file holding the later
// report. With slashes kept, the first call would leave a subfolder, and the count would be two.
TEST(ReportSend, ALaterReportWithTheSameStampReplacesTheFile) {
    HttpServer server({ { "POST", "/api/report", 200, {}, "" } });
    TempDir dir;
    Report const later { "二回目", "", "", false };
    ASSERT_TRUE(save_and_send(SAMPLE, "2026/01/02", CREATED_AT, std::nullopt, { dir / "r", server.url() }));
    ASSERT_TRUE(save_and_send(later, "20260102", CREATED_AT, std::nullopt, { dir / "r", server.url() }));
    std::vector<std::filesystem::path> files;
    // The iterator lists directories as well as files, so a subfolder made by the first stamp
    // would also be counted.
    for (auto const& entry : std::filesystem::directory_iterator(dir / "r")) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    expect_saved(dir / "r/report-20260102.json", later);
}

}
}
