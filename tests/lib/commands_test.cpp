// The command table from a real page through the script bridge: answers, argument decoding,
// the settings writer, links, and the status of the data folder.
#include "command_page.h"

#include "config/config.h"
#include "download/download.h"
#include "report/report.h"
#include "storage/diagnostics.h"
#include "storage/history.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace nolu::test {
namespace {

using shell::Json;

// Each call builds a new state around the given settings with its own recorder state, so two
// states made here share no recorder.
AppState state_with(Settings settings) { return make_app_state(std::move(settings), std::make_shared<audio::RecorderState>()); }

// The get_settings expectations compare against this serializer's text, so the command must return
// the settings in exactly that form and key order.
std::string settings_json(Settings const& settings) { return config::serialize_settings(settings); }

// All five catalog rows with installed set to false; catalog_with turns the flag on row by row.
constexpr char const CATALOG_NONE[] =
    R"([{"name":"base","label":"base（速い・粗い）","size_mb":148,"installed":false},)"
    R"({"name":"small","label":"small（バランス・推奨）","size_mb":466,"installed":false},)"
    R"({"name":"medium","label":"medium（重い・高精度）","size_mb":1500,"installed":false},)"
    R"({"name":"large-v3-turbo","label":"large-v3-turbo（高精度・実用的な速さ）","size_mb":1620,"installed":false},)"
    R"({"name":"large-v3","label":"large-v3（最高精度・重い）","size_mb":3100,"installed":false}])";

std::string catalog_with(std::vector<std::string> const& installed) {
    Json rows = Json::parse(CATALOG_NONE);
    // A row becomes installed only when its name is in `installed`; catalog_with({"base"}) marks
    // just the first row, and names the catalog lacks change nothing.
    for (auto& row : rows) row["installed"] = std::ranges::find(installed, row["name"].get<std::string>()) != installed.end();
    return rows.dump();
}

// The whole expected answer for a refused argument: the shell's message for that command and key,
// wrapped as {"error":…}.
std::string argument_error(std::string const& command, std::string const& key) {
    return error(shell::argument_error_message(command, key));
}

TEST(CommandTable, EveryCommandAnswersFromThePageWithItsExactJson) {
    CommandPage page;
    // A local server gives the report upload an empty 200 and the chat completion a fixed reply,
    // so submit_report and ai_test both succeed against it.
    HttpServer server({
        { "POST", "/api/report", 200, {}, "" },
        { "POST", "/v1/chat/completions", 200, { { "Content-Type", "application/json" } },
            R"({"choices":[{"message":{"content":"整えました。"}}]})" },
    });
    // Sends the report upload to the local server; the AI settings below reach the same server
    // through its /v1 path.
    page.env().set("NOLU_API_BASE", server.url());
    // PATH holds only the programs folder, so these two scripts are the only which and xdg-open
    // any command can find, and both report success.
    write_script(page.programs() / "which", "#!/bin/sh\nexit 0\n");
    write_script(page.programs() / "xdg-open", "#!/bin/sh\nexit 0\n");
    // One model file in the data folder: setup_status then lists base as installed and the catalog
    // marks base, while model_ready stays false because the chosen model is small.
    write_file(page.data() / "models/ggml-base.bin", "model");

    Settings settings = config::default_settings();
    settings.ai.provider = "custom";
    settings.ai.base_url = server.url("/v1");
    settings.ai.model = "test-model";
    settings.ai.api_key = "sk-test";
    AppState const state = state_with(settings);
    // The history database is opened before the inserts. The later delete of id 1 is expected to
    // leave only listed[0], the newer row, since the list is newest first.
    storage::open_history_db();
    ASSERT_TRUE(storage::insert_history_entry("一つ目", "xterm"));
    ASSERT_TRUE(storage::insert_history_entry("二つ目", ""));
    // Taken before the page runs, so the history_list expectations carry the very rows, ids and
    // fields the command returns.
    auto const listed = storage::history_list("", std::nullopt);
    ASSERT_TRUE(listed);

    Settings changed = settings;
    changed.dictionary = "固有名詞";
    // The download rows answer what the downloads module answers.
    RecordingAppHandle recorder;
    // The outcome depends on this environment, so the expected answer comes from calling the same
    // function directly: success becomes value null and failure its message.
    auto const gpu = download::download_engine(recorder, true);
    std::string const gpu_answer = gpu ? value("null") : error(gpu.error().message);
    // "tiny" is not a catalog name, so this shows the answer for an unknown model.
    auto const unknown_model = download::download_model(recorder, state_with(settings), "tiny");
    std::string const model_answer = unknown_model ? value("null") : error(unknown_model.error().message);
    std::string const report_args = R"({"report":{"message":"落ちます","steps":"","email":"","include_diagnostics":false},)"
                                    R"("stamp":"20260102-030405","createdAt":"2026-01-02T03:04:05Z"})";
    // Where the export must land: the expected file name keeps the stamp's digits and dash but
    // drops its slashes and colons.
    std::string const exports = (page.data() / "exports/nolu-history-20260102-030405.csv").string();

    // The calls run in this order against one state, so each expectation sees what the earlier
    // calls did: the second get_settings sees the update, and the later history lists see the
    // delete and the clear.
    std::vector<Call> const calls {
        { "get_settings", "{}", value(settings_json(settings)) },
        { "update_settings", R"({"settings":)" + settings_json(changed) + "}", value("null") },
        { "get_settings", "{}", value(settings_json(changed)) },
        { "setup_status", "{}",
            value(R"({"engine_ready":false,"gpu_ready":false,"gpu_pack_available":true,"model_ready":false,)"
                  R"("model":"small","installed_models":["base"],"platform":"linux"})") },
        { "model_catalog", "{}", value(catalog_with({ "base" })) },
        { "download_engine", R"({"gpu":true})", gpu_answer },
        { "download_model", R"({"model":"tiny"})", model_answer },
        { "history_list", R"({"query":""})", value(listed->dump()) },
        { "history_export_csv", R"({"query":"","stamp":"2026/01/02-03:04:05"})", value(json_text(exports)) },
        { "history_delete", R"({"id":1})", value("null") },
        { "history_list", R"({"query":"","limit":null})", value(Json::array({ (*listed)[0] }).dump()) },
        { "history_clear", "{}", value("null") },
        { "history_list", R"({"query":""})", value("[]") },
        { "submit_report", report_args, value(json_text(report::SENT_TEXT)) },
        { "get_diagnostics", "{}", "" },
        { "ai_test", "{}", value(json_text("整えました。")) },
        { "secret_is_plaintext", "{}", value("false") },
        { "platform_warning", "{}", value(R"("")") },
        { "open_url", R"({"url":"https://example.org/help"})", value("null") },
        { "open_privacy_settings", R"({"which":"input-monitoring"})", value("null") },
        { "app_version", "{}", value(R"("0.1.7")") },
    };
    // answers[i] is the answer to calls[i], whether or not that call's expectation was checked by
    // run.
    auto const answers = page.run(state, calls);

    // The snapshot as the program takes it now (the log may have grown meanwhile).
    ASSERT_TRUE(answers[14].contains("value")) << answers[14].dump();
    // Index 14 is get_diagnostics, sent with an empty expectation so that it can be compared here.
    Json const diagnostics = answers[14]["value"];
    Json expected = storage::to_json(storage::collect_diagnostics("未設定", "small", "ja", "（未取得）"));
    // The recent events are taken from the answer itself, so the comparison covers every other
    // field of the snapshot.
    expected["recent_events"] = diagnostics["recent_events"];
    EXPECT_EQ(diagnostics.dump(), expected.dump());
    EXPECT_TRUE(std::filesystem::exists(exports));
    EXPECT_TRUE(std::filesystem::exists(page.data() / "reports/report-20260102-030405.json"));
    // update_settings also changed the settings held by the state given to run, not just the next
    // get_settings answer.
    EXPECT_EQ(state.settings->copy().dictionary, "固有名詞");
}

TEST(CommandTable, NamesMatchExactlyAndArgumentsDecodeByTheirTypes) {
    CommandPage page;
    AppState const state = state_with(config::default_settings());
    storage::open_history_db();
    // The rows are inserted as a, b, c; history_list returns them newest first, which the lambda
    // below mirrors.
    for (char const* text : { "a", "b", "c" }) ASSERT_TRUE(storage::insert_history_entry(text, ""));
    // texts(n) is the first n of ["c","b","a"] as JSON text; texts(2) is ["c","b"].
    auto const texts = [](std::size_t count) {
        Json list = Json::array();
        for (char const* text : { "c", "b", "a" })
            if (list.size() < count) list.push_back(text);
        return list.dump();
    };
    // Deleting an id that no row has still answers null, so the in-range extremes below expect the
    // same answer as a real delete.
    std::string const deleted = value("null");
    // Names match byte for byte. An id must be an integer token in signed 64-bit range, so 1.0 and
    // 1e2 are refused. Keys match exactly, unknown keys are ignored, and the first bad argument in
    // decode order is the one named: query before limit, report before stamp before createdAt.
    std::vector<Call> const calls {
        // Not names of the table: the shell's own answer.
        { "App_version", "{}", error("不明なコマンドです: App_version") },
        { "app_version ", "{}", error("不明なコマンドです: app_version ") },
        { "", "{}", error("不明なコマンドです: ") },
        { "app_versio", "{}", error("不明なコマンドです: app_versio") },
        // Signed 64-bit whole numbers.
        { "history_delete", R"({"id":9223372036854775807})", deleted },
        { "history_delete", R"({"id":-9223372036854775808})", deleted },
        { "history_delete", R"({"id":9223372036854775808})", argument_error("history_delete", "id") },
        { "history_delete", R"({"id":1.0})", argument_error("history_delete", "id") },
        { "history_delete", R"({"id":1e2})", argument_error("history_delete", "id") },
        { "history_delete", R"({"id":"5"})", argument_error("history_delete", "id") },
        { "history_delete", R"({"id":null})", argument_error("history_delete", "id") },
        { "history_delete", R"({"Id":1})", argument_error("history_delete", "id") },
        // The optional limit: absent or null is 200; the value is passed on to be clamped.
        { "history_list", R"({"query":""})", "" },
        { "history_list", R"({"query":"","limit":null})", "" },
        { "history_list", R"({"query":"","limit":2,"unknown":{"x":1}})", "" },
        { "history_list", R"({"query":"","limit":-3})", "" },
        { "history_list", R"({"query":"","limit":5.5})", argument_error("history_list", "limit") },
        { "history_list", R"({"query":"","limit":"5"})", argument_error("history_list", "limit") },
        { "history_list", R"({"limit":5.5})", argument_error("history_list", "query") },
        { "history_list", R"({"query":5,"limit":"5"})", argument_error("history_list", "query") },
        // Text, boolean and the two records.
        { "open_privacy_settings", "{}", argument_error("open_privacy_settings", "which") },
        { "open_privacy_settings", R"({"which":1})", argument_error("open_privacy_settings", "which") },
        { "download_engine", R"({"gpu":"true"})", argument_error("download_engine", "gpu") },
        { "download_model", R"({})", argument_error("download_model", "model") },
        { "history_export_csv", R"({"query":""})", argument_error("history_export_csv", "stamp") },
        { "update_settings", R"({"settings":{"hotkey":5}})",
            error(shell::argument_error_message("update_settings", "settings") + ": invalid type: number, expected a string") },
        { "update_settings", R"({})", argument_error("update_settings", "settings") },
        { "submit_report", R"({"report":{"message":"m","steps":"","email":""},"stamp":"s","createdAt":"t"})",
            error(shell::argument_error_message("submit_report", "report") + ": missing field `include_diagnostics`") },
        { "submit_report", R"({"report":["m","","",false],"createdAt":"t"})", argument_error("submit_report", "stamp") },
        { "submit_report", R"({"report":["m","","",false],"stamp":"s","created_at":"t"})",
            argument_error("submit_report", "createdAt") },
        { "submit_report", R"({"report":"m","stamp":1})",
            error(shell::argument_error_message("submit_report", "report") + ": invalid type: string, expected struct Report") },
    };
    auto const answers = page.run(state, calls);
    struct Listed {
        std::size_t call;
        std::size_t rows;
    };
    // Indexes 12 to 15 are the four unchecked history_list calls: limit absent or null gives all 3
    // rows, 2 gives 2, and -3 is clamped up to 1.
    for (auto const [call, rows] : { Listed { 12, 3 }, Listed { 13, 3 }, Listed { 14, 2 }, Listed { 15, 1 } }) {
        SCOPED_TRACE(calls[call].args);
        ASSERT_TRUE(answers[call].contains("value")) << answers[call].dump();
        Json got = Json::array();
        // Only the texts are compared, so ids and times in the rows do not matter.
        for (auto const& entry : answers[call]["value"]) got.push_back(entry["text"]);
        EXPECT_EQ(got.dump(), texts(rows));
    }
    // Refused arguments never reached a body: no report was saved.
    EXPECT_FALSE(std::filesystem::exists(page.data() / "reports"));
}

TEST(CommandTable, TaskCommandsRunTogetherOffTheMainThread) {
    CommandPage page;
    // The report upload gets a 500, so submit_report keeps the report in the data folder and
    // answers with an error naming the saved file.
    HttpServer server({
        { "POST", "/api/report", 500, {}, "", 3 },
        { "POST", "/v1/chat/completions", 200, {}, R"({"choices":[{"message":{"content":"遅い返事"}}]})", 3 },
    });
    page.env().set("NOLU_API_BASE", server.url());
    Settings settings = config::default_settings();
    settings.ai.provider = "custom";
    settings.ai.base_url = server.url("/v1");
    settings.ai.api_key = "sk-test";
    AppState const state = state_with(settings);
    // Set by step; true only when the server saw both requests before wait_until gave up.
    bool both_waiting = false;
    // Runs on the main thread: both requests are under way and neither task has answered.
    page.step = [&](int) { both_waiting = wait_until([&] { return server.requests().size() == 2; }); };
    std::string const report_args = R"({"report":["落ちます","","",false],"stamp":"s","createdAt":"t"})";
    // "s" is already a safe stamp, so the saved file is report-s.json unchanged.
    std::string const saved = (page.data() / "reports/report-s.json").string();
    page.run(state, {
        { "submit_report", report_args,
            error("送信できませんでした（HTTP 500 Internal Server Error）。内容は手元に保存しました: " + saved), true },
        { "ai_test", "{}", value(json_text("遅い返事")), true },
        { "app_version", "{}", value(R"("0.1.7")") },
        { "test_step", R"({"n":1})", value("null") },
    });
    EXPECT_TRUE(both_waiting);
    ASSERT_EQ(page.order().size(), 4u);
    // Answers 2 and 3 (app_version and test_step) came before either task answer, so neither task
    // held up the main thread.
    EXPECT_EQ(std::vector<int>(page.order().begin(), page.order().begin() + 2), (std::vector<int> { 2, 3 }));
}

}
}
