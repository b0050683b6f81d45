// Commands with effects beyond their answer: the settings writer, links, the data folder.
#include "command_page.h"

#include "config/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <utility>
#include <thread>

namespace nolu::test {
namespace {

using shell::Json;

// Pairs the given settings with a fresh recorder state; the command handlers then reach the
// settings through state.settings.
AppState state_with(Settings settings) { return make_app_state(std::move(settings), std::make_shared<audio::RecorderState>()); }

// Wraps the serialized settings in the {"settings": ...} object that update_settings takes.
std::string settings_call(Settings const& settings) { return R"({"settings":)" + config::serialize_settings(settings) + "}"; }

// What "settings.json" holds, in the compact form ("" when it does not read back).
std::string settings_file(CommandPage const& page) {
    auto settings = config::settings_from_json_text(read_file(page.data() / "settings.json"));
    return settings ? config::serialize_settings(*settings) : "";
}

// A folder holding a file sits at settings.json, so the first update cannot be saved. It answers
// with an error, memory keeps the old settings, and no settings-changed event is sent. After step
// 1 removes the folder, an empty settings object is stored as the defaults, and that is the only
// change announced.
TEST(UpdateSettings, AFailedSaveChangesNothingAndAnEmptyObjectStoresTheDefaults) {
    CommandPage page;
    Settings old_settings = config::default_settings();
    old_settings.dictionary = "古い辞書";
    old_settings.model = "base";
    AppState const state = state_with(old_settings);
    Settings wanted = old_settings;
    wanted.dictionary = "新しい辞書";
    // A folder in the file's place: the save cannot rename its new file over it.
    std::filesystem::create_directories(page.data() / "settings.json/held");
    // test_step with n = 1 runs this between calls. Every call here waits for the one before it,
    // so the folder is still present for the failed update and the get_settings that follows.
    page.step = [&](int) { std::filesystem::remove_all(page.data() / "settings.json"); };

    std::string const defaults = config::serialize_settings(config::default_settings());
    // The third field of each call is the expected answer. "" skips the check, which suits the
    // first call: its error ends with a system message, so only its prefix is checked below.
    auto const answers = page.run(state, {
        { "update_settings", settings_call(wanted), "" },
        { "get_settings", "{}", value(config::serialize_settings(old_settings)) },
        { "test_step", R"({"n":1})", value("null") },
        { "update_settings", R"({"settings":{}})", value("null") },
        { "get_settings", "{}", value(defaults) },
    }, { "settings-changed" });

    ASSERT_TRUE(answers[0].contains("error")) << answers[0].dump();
    EXPECT_TRUE(answers[0]["error"].get<std::string>().starts_with("設定の保存に失敗: ")) << answers[0].dump();
    auto const changes = page.events("settings-changed");
    ASSERT_EQ(changes.size(), 1u) << "only the stored settings are announced";
    EXPECT_EQ(changes[0].dump(), defaults);
    EXPECT_EQ(settings_file(page), defaults);
    // Memory must match the file as well, not only the event.
    EXPECT_EQ(config::serialize_settings(state.settings->copy()), defaults);
}

// A background thread stands in for a learned-correction writer, changing and saving the settings
// while the page sends 40 updates. Each time it holds both locks, it compares file and memory. A
// count above zero means a writer found the two apart under the writer lock.
TEST(UpdateSettings, EveryWriterFindsFileAndMemoryAgreeing) {
    CommandPage page;
    AppState const state = state_with(config::default_settings());
    // Saving first makes the file match memory before the thread's first comparison.
    ASSERT_TRUE(config::save_settings(state.settings->copy()));
    std::atomic<bool> stop { false };
    std::atomic<int> disagreements { 0 };
    std::atomic<int> learned { 0 };
    std::thread correction;
    // A writer like a learned correction: read, change, save and replace under both locks;
    // while it holds the writer lock no other writer is half-way.
    page.step = [&](int n) {
        // Step 2 stops and joins the thread before the last call is answered, so no writer is
        // running when the checks below read the file.
        if (n == 2) {
            stop = true;
            correction.join();
            return;
        }
        // Step 1 starts the thread. It captures by reference, which holds because it is joined at
        // step 2 while the test's locals still exist.
        correction = std::thread([&] {
            auto& shared = *state.settings;
            while (!stop) {
                {
                    std::lock_guard writer(shared.writer_mutex);
                    std::lock_guard lock(shared.mutex);
                    if (settings_file(page) != config::serialize_settings(shared.value)) ++disagreements;
                    // Each correction appends a replacement with a new key ("w0", "w1", …), so
                    // every save changes the file and learned counts them.
                    shared.value.replacements.push_back({ std::string("w").append(std::to_string(learned++)), "x", true });
                    EXPECT_TRUE(config::save_settings(shared.value));
                }
                // Corrections come one at a time; a writer that takes the locks back at once
                // would starve the commands (a mutex is not fair) on a loaded machine.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    };
    std::vector<Call> calls { { "test_step", R"({"n":1})", value("null") } };
    Settings sent = config::default_settings();
    for (int i = 0; i < 40; ++i) {
        sent.dictionary = "辞書" + std::to_string(i);
        calls.push_back({ "update_settings", settings_call(sent), value("null") });
    }
    calls.push_back({ "test_step", R"({"n":2})", value("null") });
    page.run(state, calls);

    // At least one correction must have run alongside the calls; otherwise a zero disagreement
    // count proves nothing.
    EXPECT_GT(learned.load(), 0);
    EXPECT_EQ(disagreements.load(), 0);
    Settings const final_settings = state.settings->copy();
    EXPECT_EQ(final_settings.dictionary, "辞書39");
    EXPECT_EQ(settings_file(page), config::serialize_settings(final_settings));
}

// The pid in `file` is gone or has been reaped (no zombie left behind).
bool reaped(std::string const& pid) {
    // A missing /proc/<pid>/stat means the process is gone.
    std::string const stat = [&] {
        std::error_code ec;
        auto path = fs::path("/proc") / pid / "stat";
        return fs::exists(path, ec) ? read_file(path) : std::string();
    }();
    if (stat.empty()) return true;
    // The state letter comes after the last ')' and one space. The command name in parentheses may
    // itself hold ')' or spaces, hence rfind. "Z" marks a zombie not yet reaped. A cut-off line
    // counts as not reaped.
    auto const close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(OpenUrl, StartsXdgOpenWithTheHttpsAddressAloneAndReapsIt) {
    CommandPage page;
    fs::path const log = page.home() / "xdg-open.log";
    // Appending with >> lets both children add their line to the same log.
    write_script(page.programs() / "xdg-open",
        "#!/bin/sh\nprintf '%s\\t%s\\t%s\\n' \"$$\" \"$#\" \"$1\" >> '" + log.string() + "'\n");
    auto lines = [&] {
        std::vector<std::string> result;
        std::error_code ec;
        if (!fs::exists(log, ec)) return result;
        std::string const text = read_file(log);
        std::size_t start = 0;
        // Only newline-terminated lines are taken; a partial last line is left out.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            result.push_back(text.substr(start, end - start));
        return result;
    };
    // The shell opens the script by its path only after the exec, so it is removed once both
    // children have run it.
    bool both_ran = false;
    page.step = [&](int) {
        // The wait's result is kept and asserted after run. Once the script is removed, the last
        // open_url fails with the error from starting the program.
        both_ran = wait_until([&] { return lines().size() == 2; });
        fs::remove(page.programs() / "xdg-open");
    };
    AppState const state = state_with(config::default_settings());
    page.run(state, {
        { "open_url", R"({"url":"https://"})", value("null") },
        { "open_url", R"({"url":"https://example.org/a b;touch x"})", value("null") },
        { "open_url", R"({"url":"HTTPS://x"})", error("開けないURLです: HTTPS://x") },
        { "open_url", R"({"url":"http://x"})", error("開けないURLです: http://x") },
        { "open_url", R"({"url":""})", error("開けないURLです: ") },
        { "open_url", R"({"url":" https://x"})", error("開けないURLです:  https://x") },
        { "test_step", R"({"n":1})", value("null") },
        { "open_url", R"({"url":"https://x"})", error("ブラウザを開けません: No such file or directory") },
    });

    ASSERT_TRUE(both_ran) << read_file(log);
    // Each child writes one line "pid, argument count, first argument"; nothing orders the
    // two children, so their lines are compared as a set.
    std::set<std::pair<std::string, std::string>> calls;
    std::vector<std::string> pids;
    for (std::string const& line : lines()) {
        auto const first_tab = line.find('\t');
        auto const second_tab = line.find('\t', first_tab + 1);
        ASSERT_NE(second_tab, std::string::npos) << line;
        pids.push_back(line.substr(0, first_tab));
        calls.emplace(line.substr(first_tab + 1, second_tab - first_tab - 1), line.substr(second_tab + 1));
    }
    EXPECT_EQ(calls, (std::set<std::pair<std::string, std::string>> {
                         { "1", "https://" }, { "1", "https://example.org/a b;touch x" } }));
    EXPECT_FALSE(fs::exists(page.home() / "x"));
    // The app must reap every child: its /proc entry gone or not in the zombie state.
    for (std::string const& pid : pids) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(wait_until([&] { return reaped(pid); }));
    }
}

// setup_status and model_catalog must read the data folder afresh at each call, because each step
// changes it. Step 1: an empty bin-cuda file counts as GPU ready, and a "ggml-<name>.bin" entry
// counts as installed even when it is a folder. A ".part" file or another file does not. Step 2:
// the engine counts even without its execute bit, and the configured model "small" appears. Step
// 3: a file in place of "models" gives no models rather than an error.
TEST(SetupStatus, FollowsTheDataFolderAtEveryCall) {
    CommandPage page;
    AppState const state = state_with(config::default_settings());  // model "small"
    fs::path const engine = page.data() / "bin/whisper-cli";
    page.step = [&](int n) {
        if (n == 1) {
            write_file(page.data() / "bin-cuda", "");
            write_file(page.data() / "models/ggml-base.bin", "model");
            fs::create_directories(page.data() / "models/ggml-medium.bin");
            write_file(page.data() / "models/ggml-small.part", "half");
            write_file(page.data() / "models/notes.txt", "");
        } else if (n == 2) {
            write_file(engine, "#!/bin/sh\n");
            fs::permissions(engine, fs::perms(0644));
            write_file(page.data() / "models/ggml-small.bin", "model");
        } else {
            fs::remove_all(page.data() / "models");
            write_file(page.data() / "models", "not a folder");
        }
    };
    // Builds the exact answer text; the comparison is on dumped JSON, so the key order here must
    // match the app's.
    auto status = [](bool engine_ready, bool gpu_ready, bool model_ready, std::string const& installed) {
        return value(std::string(R"({"engine_ready":)") + (engine_ready ? "true" : "false") + R"(,"gpu_ready":)"
            + (gpu_ready ? "true" : "false") + R"(,"gpu_pack_available":true,"model_ready":)" + (model_ready ? "true" : "false")
            + R"(,"model":"small","installed_models":)" + installed + R"(,"platform":"linux"})");
    };
    // The catalog always lists the five models in this order with their sizes in MB. Only base,
    // small and medium can be installed in this test.
    auto catalog = [](bool base, bool small, bool medium) {
        auto row = [](char const* name, char const* label, int size, bool installed) {
            return std::string(R"({"name":")") + name + R"(","label":")" + label + R"(","size_mb":)" + std::to_string(size)
                + R"(,"installed":)" + (installed ? "true" : "false") + "}";
        };
        return value("[" + row("base", "base（速い・粗い）", 148, base) + "," + row("small", "small（バランス・推奨）", 466, small)
            + "," + row("medium", "medium（重い・高精度）", 1500, medium) + ","
            + row("large-v3-turbo", "large-v3-turbo（高精度・実用的な速さ）", 1620, false) + ","
            + row("large-v3", "large-v3（最高精度・重い）", 3100, false) + "]");
    };
    page.run(state, {
        // No data folder at all.
        { "setup_status", "{}", status(false, false, false, "[]") },
        { "model_catalog", "{}", catalog(false, false, false) },
        // bin-cuda as an empty file; other models than the configured one; a download under way.
        { "test_step", R"({"n":1})", value("null") },
        { "setup_status", "{}", status(false, true, false, R"(["base","medium"])") },
        { "model_catalog", "{}", catalog(true, false, true) },
        // An engine without its execute bit, and the configured model.
        { "test_step", R"({"n":2})", value("null") },
        { "setup_status", "{}", status(true, true, true, R"(["base","medium","small"])") },
        { "model_catalog", "{}", catalog(true, true, true) },
        // A models "folder" that cannot be listed.
        { "test_step", R"({"n":3})", value("null") },
        { "setup_status", "{}", status(true, true, false, "[]") },
        { "model_catalog", "{}", catalog(false, false, false) },
    });
    struct stat info {};
    // Checked after the calls: the engine file must now carry an execute bit.
    ASSERT_EQ(::stat(engine.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & 0111, 0u) << "the engine search gives the found engine its execute bit";
}

}
}
