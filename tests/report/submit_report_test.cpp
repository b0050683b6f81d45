// submit_report with the program's own folders and server address, and the diagnostics.
#include "report/report.h"

#include "config/config.h"
#include "storage/event_log.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

namespace nolu::report {
namespace {

using Json = nlohmann::ordered_json;

// submit_report takes its reports folder from .nolu/reports under HOME and its server from
// NOLU_API_BASE. USERPROFILE is unset so it cannot redirect the home folder.
TEST(SubmitReport, GoesToTheServerOfNoluApiBaseWithTheSnapshotWhenAsked) {
    test::HttpServer server({ { "POST", "/api/report", 204, {}, "" } });
    test::TempDir home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string());
    env.unset("USERPROFILE");
    env.set("NOLU_API_BASE", server.url());
    Settings settings = config::default_settings();
    settings.model = "medium";
    settings.language = "en";
    // The AI API key is set only so the test can check that it never appears in the saved file or
    // in any request body.
    settings.ai.api_key = "sk-never-in-a-report";
    AppState const state = make_app_state(settings, std::make_shared<audio::RecorderState>());
    // The event is recorded before sending, so it must be the newest of the diagnostics' recent
    // events.
    storage::record_event("hotkey: Escで録音を破棄");

    // The last field true asks for diagnostics; the second call passes false and a new stamp, so
    // it writes a second file.
    auto with = submit_report(state, { "落ちます", "", "", true }, "20260102-030405", "2026-01-02T03:04:05Z");
    ASSERT_TRUE(with) << with.error().message;
    EXPECT_EQ(*with, SENT_TEXT);
    auto without = submit_report(state, { "二回目", "", "", false }, "20260102-030406", "2026-01-02T03:04:06Z");
    ASSERT_TRUE(without) << without.error().message;

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/report");

    Json const file = Json::parse(test::read_file(home / ".nolu/reports/report-20260102-030405.json"));
    Json const& saved = file["diagnostics"];
    // ordered_json keeps keys in file order, so this list checks the order in which the
    // diagnostics are written, not just which keys are present.
    std::vector<std::string> keys;
    for (auto const& [key, value] : saved.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "app_version", "os", "cpu", "memory_gb", "backend", "model", "language",
                        "microphone", "recent_events" }));
    EXPECT_EQ(saved["app_version"], "0.1.7");
    EXPECT_EQ(saved["backend"], "未設定");  // no engine in this data folder
    EXPECT_EQ(saved["model"], "medium");
    EXPECT_EQ(saved["language"], "en");
    EXPECT_EQ(saved["microphone"], "（未取得）");
    EXPECT_EQ(saved["recent_events"].back(), "hotkey: Escで録音を破棄");
    // The body carries the same snapshot.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["diagnostics"], nlohmann::json::parse(saved.dump()));

    for (auto const& request : requests) EXPECT_EQ(request.body.find("sk-never"), std::string::npos);
    EXPECT_EQ(file.dump().find("sk-never"), std::string::npos);

    // Without the diagnostics flag, both the saved file and the posted body carry diagnostics as
    // null.
    Json const plain = Json::parse(test::read_file(home / ".nolu/reports/report-20260102-030406.json"));
    EXPECT_TRUE(plain["diagnostics"].is_null());
    EXPECT_TRUE(nlohmann::json::parse(requests[1].body)["diagnostics"].is_null());
}

}
}
