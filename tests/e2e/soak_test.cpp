// Many dictations in a row through the real binary: held right Alt on the X server, the
// PulseAudio microphone, a stand-in engine that answers each run with its own text, and the
// test's target window. Some recordings start while the last text is still being typed,
// some are cancelled with Esc. NOLU_SOAK_COUNT sets the number (20 by default; the soak
// benchmark runs 300).
#include "e2e/nolu_process.h"

#include "core/process.h"
#include "support/pulse.h"
#include "support/session_bus.h"
#include "support/support.h"
#include "support/target_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace nolu::test {

void press_x_key(unsigned code, bool down);  // nolu_process.cpp

namespace {

constexpr unsigned RIGHT_ALT = 108;
constexpr unsigned ESCAPE = 9;

// Each run prints a text of its own and logs it, so every typed text can be traced to one run.
std::string counting_engine(fs::path const& record) {
    return "#!/bin/sh\n"
           "text=\"soak text $$ — 音声入力\"\n"
           "printf '%s\\n' \"$text\" >> '" + record.string() + "/runs'\n"
           "printf '%s\\n' \"$text\"\n";
}

std::size_t count_of(std::string const& haystack, std::string const& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++count;
    return count;
}

std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

struct Usage {
    long rss_kib = 0;
    std::size_t fds = 0;
};

Usage usage_of(pid_t pid) {
    Usage usage;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) usage.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++usage.fds;
    return usage;
}

std::string clipboard_text() {
    process::Command read;
    read.program = "xclip";
    read.args = { "-o", "-selection", "clipboard" };
    auto text = process::output_text(read);
    return text ? *text : "";
}

std::size_t history_rows(fs::path const& db) {
    process::Command query;
    query.program = "sqlite3";
    query.args = { db.string(), "SELECT count(*) FROM history" };
    auto text = process::output_text(query);
    return text ? std::strtoul(text->c_str(), nullptr, 10) : 0;
}

int soak_count() {
    char const* value = std::getenv("NOLU_SOAK_COUNT");
    int const count = value ? std::atoi(value) : 0;
    return count > 0 ? count : 20;
}

TEST(SoakE2E, EveryDictationIsTypedOnceWholeAndKeptWhileMemoryAndFilesStayFlat) {
    XServer x;
    SessionBus bus;
    PulseAudio pulse;
    TempDir record;
    fs::path const data = pulse.home() / ".nolu";
    write_script(data / "bin" / "whisper-cli", counting_engine(record.path()));
    write_file(data / "models" / "ggml-small.bin", "model");
    write_file(data / "settings.json", R"({"model": "small", "language": "ja", "restore_clipboard": true})");

    // The user's own clipboard text, which must be back when the run is over.
    Service clipboard_owner = Service::start({ "sh", "-c", "printf 'the user clipboard' | xclip -selection clipboard -loops 0 -quiet" });
    ASSERT_TRUE(wait_until([] { return clipboard_text() == "the user clipboard"; }));

    // Played into the microphone during each recording: an idle null sink delivers no samples.
    fs::path const speech = pulse.render_speech("one two three four five six seven eight nine ten");

    TargetWindow target;
    // AddressSanitizer holds freed memory back in a quarantine of 256 MiB, which would fill up
    // over the run and show as growth; a small one keeps the figures about nolu's memory.
    NoluProcess nolu(pulse.home(), { "--autostart" }, { { "ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=8" } });
    ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();

    int const count = soak_count();
    int const checkpoint = count >= 60 ? 30 : std::max(1, count / 3);
    Usage early;
    std::size_t typed_expected = 0;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        std::size_t const starts = count_of(nolu.out(), "[hotkey] ▶ 録音開始");
        press_x_key(RIGHT_ALT, true);
        ASSERT_TRUE(wait_until([&] { return count_of(nolu.out(), "[hotkey] ▶ 録音開始") > starts; }, std::chrono::seconds(20)))
            << nolu.out() << nolu.err();
        pulse.play(speech);
        bool const cancelled = i % 10 == 7;
        if (cancelled) {
            std::size_t const discards = count_of(nolu.out(), "[hotkey] ✕ 録音を破棄（Esc）");
            press_x_key(ESCAPE, true);
            press_x_key(ESCAPE, false);
            ASSERT_TRUE(wait_until([&] { return count_of(nolu.out(), "[hotkey] ✕ 録音を破棄（Esc）") > discards; }, std::chrono::seconds(20)))
                << nolu.out() << nolu.err();
        }
        press_x_key(RIGHT_ALT, false);
        if (!cancelled) ++typed_expected;
        // Every fifth recording starts as soon as the engine has answered, while the text before
        // it is still being typed.
        bool const overlap = i % 5 == 3;
        if (overlap) {
            ASSERT_TRUE(wait_until([&] { return count_of(nolu.out(), "[transcribe] 「") >= typed_expected; }, std::chrono::seconds(30)))
                << nolu.out() << nolu.err();
        } else if (!cancelled) {
            ASSERT_TRUE(target.wait_for_pastes(typed_expected, std::chrono::seconds(30))) << nolu.out() << nolu.err();
        }
        if (i + 1 == checkpoint) {
            ASSERT_TRUE(target.wait_for_pastes(typed_expected, std::chrono::seconds(30)));
            early = usage_of(nolu.pid());
        }
    }
    ASSERT_TRUE(target.wait_for_pastes(typed_expected, std::chrono::seconds(60))) << nolu.out() << nolu.err();
    fs::path const db = data / "history.db";
    ASSERT_TRUE(wait_until([&] { return history_rows(db) == typed_expected; }, std::chrono::seconds(30)))
        << history_rows(db) << " rows for " << typed_expected;
    Usage const late = usage_of(nolu.pid());

    // Each run's text arrived exactly once, whole, and nothing else was typed.
    auto runs = lines_of(read_file(record / "runs"));
    std::vector<std::string> typed;
    for (auto const& paste : target.pastes()) {
        EXPECT_EQ(paste.keys, "ctrl+v") << paste.text;
        typed.push_back(paste.text);
    }
    EXPECT_EQ(runs.size(), typed_expected);
    std::sort(runs.begin(), runs.end());
    std::sort(typed.begin(), typed.end());
    EXPECT_EQ(typed, runs);
    EXPECT_EQ(std::adjacent_find(runs.begin(), runs.end()), runs.end()) << "two runs printed the same text";

    EXPECT_TRUE(wait_until([] { return clipboard_text() == "the user clipboard"; }, std::chrono::seconds(10)))
        << clipboard_text();

    std::printf("soak: %d dictations, %zu typed; after %d: RSS %ld KiB, %zu fds; after %d: RSS %ld KiB, %zu fds\n", count,
        typed_expected, checkpoint, early.rss_kib, early.fds, count, late.rss_kib, late.fds);
    // A descriptor per dictation would show here; a few may come and go with the web processes.
    EXPECT_LE(late.fds, early.fds + 4) << "open files grew from " << early.fds << " to " << late.fds;
    // After the warm-up, memory kept per dictation would show as growth.
    EXPECT_LE(late.rss_kib, early.rss_kib + early.rss_kib / 10)
        << "RSS grew from " << early.rss_kib << " KiB to " << late.rss_kib << " KiB";
}

}
}
