// The main road through the real binary: right Alt held on the X server, speech into a
// PulseAudio microphone, the stand-in engine in the data folder, the text pasted into the
// focused window and kept in the history.
#include "e2e/nolu_process.h"

#include "core/process.h"
#include "support/clipboard_manager.h"
#include "support/http_server.h"
#include "support/pulse.h"
#include "support/session_bus.h"
#include "support/support.h"
#include "support/target_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace nolu::test {

void press_x_key(unsigned code, bool down);  // nolu_process.cpp

namespace {

constexpr unsigned RIGHT_ALT = 108;

// Checks the arguments nolu gives it, keeps the WAV and answers with a fixed transcript.
std::string stand_in_engine(fs::path const& record) {
    return "#!/bin/sh\n"
           "record='" + record.string() + "'\n"
           "printf '%s\\n' \"$@\" > \"$record/args\"\n"
           "previous=''\n"
           "for arg in \"$@\"; do\n"
           "  if [ \"$previous\" = '-f' ]; then cp -- \"$arg\" \"$record/got.wav\"; fi\n"
           "  previous=\"$arg\"\n"
           "done\n"
           "grep -qx -- '-nt' \"$record/args\" || { echo 'no -nt' >&2; exit 2; }\n"
           "grep -qx -- '-m' \"$record/args\" || { echo 'no -m' >&2; exit 2; }\n"
           "[ -s \"$record/got.wav\" ] || { echo 'no wav' >&2; exit 2; }\n"
           "echo 'hello from the road'\n";
}

// Answers "spoken words <n>" on its n-th run and keeps that run's WAV as runs/<n>.wav.
std::string counting_engine(fs::path const& record) {
    return "#!/bin/sh\n"
           "runs='" + (record / "runs").string() + "'\n"
           "mkdir -p \"$runs\"\n"
           "n=$(( $(ls \"$runs\" | wc -l) + 1 ))\n"
           "previous=''\n"
           "for arg in \"$@\"; do\n"
           "  if [ \"$previous\" = '-f' ]; then cp -- \"$arg\" \"$runs/$n.wav\"; fi\n"
           "  previous=\"$arg\"\n"
           "done\n"
           "echo \"spoken words $n\"\n";
}

std::size_t engine_runs(fs::path const& record) {
    std::error_code ignored;
    if (!fs::exists(record / "runs", ignored)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(record / "runs"), fs::directory_iterator()));
}

// The length of a PCM WAV file with the plain 44-byte header.
double wav_seconds(fs::path const& wav) {
    std::string const bytes = read_file(wav);
    if (bytes.size() < 44) return 0;
    std::uint32_t byte_rate = 0;
    for (int i = 3; i >= 0; --i) byte_rate = (byte_rate << 8) | static_cast<unsigned char>(bytes[28 + i]);
    return byte_rate == 0 ? 0 : static_cast<double>(bytes.size() - 44) / byte_rate;
}

std::size_t history_rows(fs::path const& data) {
    process::Command query;
    query.program = "sqlite3";
    query.args = { (data / "history.db").string(), "SELECT count(*) FROM history" };
    auto const text = process::output_text(query);
    return text ? static_cast<std::size_t>(std::atoi(text->c_str())) : 0;
}

std::string clipboard_text() {
    process::Command read;
    read.program = "xclip";
    read.args = { "-o", "-selection", "clipboard" };
    auto text = process::output_text(read);
    return text ? *text : "";
}

// The data folder of `pulse`'s home with `engine` as whisper-cli, a small model and `settings`.
fs::path seed_data(PulseAudio const& pulse, std::string const& engine,
    std::string const& settings = R"({"model": "small", "language": "en"})") {
    fs::path const data = pulse.home() / ".nolu";
    write_script(data / "bin" / "whisper-cli", engine);
    write_file(data / "models" / "ggml-small.bin", "model");
    write_file(data / "settings.json", settings);
    return data;
}

std::size_t count_of(std::string const& haystack, std::string const& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++count;
    return count;
}

TEST(MainRoadE2E, HeldRightAltTypesTheSpeechIntoTheFocusedWindowAndKeepsIt) {
    XServer x;
    SessionBus bus;
    PulseAudio pulse;
    TempDir record;
    fs::path const data = seed_data(pulse, stand_in_engine(record.path()));

    TargetWindow target;
    NoluProcess nolu(pulse.home(), { "--autostart" });
    ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[startup] 自動起動のためウィンドウは非表示（トレイに常駐）"));
    auto const threads = nolu.thread_names();
    for (char const* name : { "nolu-audio", "nolu-audio-emit", "nolu-hotkey" })
        EXPECT_NE(std::find(threads.begin(), threads.end(), name), threads.end()) << name;

    press_x_key(RIGHT_ALT, true);
    ASSERT_TRUE(nolu.wait_for_out("[hotkey] ▶ 録音開始")) << nolu.out();
    pulse.play_speech("hello from the road");
    // The HUD shown at the recording start must not take the focus from the target.
    XQuery query;
    EXPECT_EQ(query.active_window(), target.window_id());
    press_x_key(RIGHT_ALT, false);

    ASSERT_TRUE(target.wait_for_pastes(1, std::chrono::seconds(60))) << nolu.out() << nolu.err();
    EXPECT_EQ(target.pastes()[0].text, "hello from the road");
    // The recording reached the engine: a 16 kHz WAV longer than the header.
    EXPECT_GT(fs::file_size(record / "got.wav"), 44u + 16000u);

    fs::path const db = data / "history.db";
    std::string rows;
    ASSERT_TRUE(wait_until([&] {
        process::Command query;
        query.program = "sqlite3";
        query.args = { db.string(), "SELECT text || '|' || app FROM history" };
        auto text = process::output_text(query);
        rows = text ? *text : "";
        return !rows.empty();
    }));
    // The class of the target window as the injector reads it (its class or instance name).
    EXPECT_TRUE(rows == "hello from the road|NoluTarget\n" || rows == "hello from the road|nolu-target\n") << rows;
}

// Without TMPDIR (as on most desktops) the recording once sat in /tmp itself, where the first
// user's file shut every other user out: now it lives in this user's runtime folder.
TEST(MainRoadE2E, AnotherUsersRecordingInTmpTakesNothingFromADictationWithoutTmpdir) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can put another user's recording in /tmp";
    fs::path const others = "/tmp/nolu_last.wav";
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            if (!path.empty()) fs::remove(path, ignored);
        }
    } cleanup;
    if (!fs::exists(fs::symlink_status(others))) {
        write_file(others, "another user's recording");
        cleanup.path = others;
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        fs::permissions(others, fs::perms(0600), fs::perm_options::replace);
    }
    std::string const others_bytes = read_file(others);

    XServer x;
    SessionBus bus;
    PulseAudio pulse;
    TempDir record;
    fs::path const data = seed_data(pulse, stand_in_engine(record.path()));

    TargetWindow target;
    NoluProcess nolu(pulse.home(), { "--autostart" }, { { "TMPDIR", UNSET_ENV } });
    ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();
    press_x_key(RIGHT_ALT, true);
    ASSERT_TRUE(nolu.wait_for_out("[hotkey] ▶ 録音開始")) << nolu.out();
    pulse.play_speech("hello from the road");
    press_x_key(RIGHT_ALT, false);

    ASSERT_TRUE(target.wait_for_pastes(1, std::chrono::seconds(60))) << nolu.out() << nolu.err();
    EXPECT_EQ(target.pastes()[0].text, "hello from the road");
    fs::path const recording = pulse.home() / "runtime" / "nolu_last.wav";  // NoluProcess's XDG_RUNTIME_DIR
    EXPECT_NE(nolu.out().find("[audio] wav=" + recording.string() + "\n"), std::string::npos) << nolu.out();
    EXPECT_GT(fs::file_size(record / "got.wav"), 44u + 16000u);
    EXPECT_EQ(fs::status(recording).permissions(), fs::perms(0600));
    EXPECT_EQ(read_file(others), others_bytes) << "the other user's file is left alone";
    EXPECT_EQ(nolu.err().find("WAV書き出し失敗"), std::string::npos) << nolu.err();
}

// openbox alone composites nothing: the empty HUD would be a black box, so its window is
// mapped only from a recording's start until the view empties (here: the text was typed).
TEST(MainRoadE2E, WithoutCompositingTheHudIsMappedOnlyWhileItShowsSomething) {
    XServer x;
    SessionBus bus;
    PulseAudio pulse;
    TempDir record;
    fs::path const data = seed_data(pulse, stand_in_engine(record.path()));

    TargetWindow target;
    NoluProcess nolu(pulse.home(), { "--autostart" });
    XQuery query;
    auto hud = query.wait_for("NOLU HUD");
    ASSERT_TRUE(hud) << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();
    EXPECT_FALSE(query.is_viewable(*hud)) << "mapped at idle";

    press_x_key(RIGHT_ALT, true);
    ASSERT_TRUE(nolu.wait_for_out("[hotkey] ▶ 録音開始")) << nolu.out();
    EXPECT_TRUE(wait_until([&] { return query.is_viewable(*hud); })) << "not mapped while recording";
    pulse.play_speech("hello from the road");
    press_x_key(RIGHT_ALT, false);

    ASSERT_TRUE(target.wait_for_pastes(1, std::chrono::seconds(60))) << nolu.out() << nolu.err();
    EXPECT_TRUE(wait_until([&] { return !query.is_viewable(*hud); })) << "still mapped after the text was typed";
    EXPECT_TRUE(nolu.running());
}

// A loaded desktop or a slow program asks for the clipboard well after the paste keystroke:
// it still gets the dictation, and the user's own clipboard text is back once it has.
TEST(MainRoadE2E, ASlowWindowGetsTheDictationAndTheUsersClipboardComesBackAfterIt) {
    XServer x;
    SessionBus bus;
    PulseAudio pulse;
    TempDir record;
    fs::path const data = seed_data(pulse, stand_in_engine(record.path()), R"({"model": "small", "language": "en", "restore_clipboard": true})");
    Service clipboard_owner = Service::start({ "sh", "-c", "printf 'the user clipboard' | xclip -selection clipboard -loops 0 -quiet" });
    ASSERT_TRUE(wait_until([] { return clipboard_text() == "the user clipboard"; }));

    NoluProcess nolu(pulse.home(), { "--autostart" });
    ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();

    for (auto const read_delay : { std::chrono::milliseconds(500), std::chrono::milliseconds(1500) }) {
        SCOPED_TRACE(read_delay.count());
        TargetWindow target({ .read_delay = read_delay });
        std::size_t const starts = count_of(nolu.out(), "[hotkey] ▶ 録音開始");
        press_x_key(RIGHT_ALT, true);
        ASSERT_TRUE(wait_until([&] { return count_of(nolu.out(), "[hotkey] ▶ 録音開始") > starts; })) << nolu.out();
        pulse.play_speech("hello from the road");
        press_x_key(RIGHT_ALT, false);

        ASSERT_TRUE(target.wait_for_pastes(1, std::chrono::seconds(60))) << nolu.out() << nolu.err();
        EXPECT_EQ(target.pastes()[0].text, "hello from the road");
        EXPECT_TRUE(wait_until([] { return clipboard_text() == "the user clipboard"; })) << clipboard_text();
    }
}

// A clipboard manager takes every new CLIPBOARD text over at once, so nolu cannot see the
// window's read; the window asks half a second after the keys. It still gets the dictation
// from the manager, and the user's text is back on the clipboard afterwards.
TEST(MainRoadE2E, WithAClipboardManagerALateWindowGetsTheDictationAndTheUsersTextComesBack) {
    XServer x;
    SessionBus bus;
    PulseAudio pulse;
    TempDir record;
    fs::path const data = seed_data(pulse, stand_in_engine(record.path()), R"({"model": "small", "language": "en", "restore_clipboard": true})");
    ClipboardManager manager;
    // The user's copy: xclip owns the text until the manager takes it over.
    Service user_copy = Service::start({ "sh", "-c", "printf 'the user clipboard' | xclip -selection clipboard -loops 0 -quiet" });
    ASSERT_TRUE(wait_until([&] {
        auto const taken = manager.taken();
        return std::find(taken.begin(), taken.end(), "the user clipboard") != taken.end();
    }));
    ASSERT_EQ(clipboard_text(), "the user clipboard");

    TargetWindow target({ .read_delay = std::chrono::milliseconds(500) });
    NoluProcess nolu(pulse.home(), { "--autostart" });
    ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();
    press_x_key(RIGHT_ALT, true);
    ASSERT_TRUE(nolu.wait_for_out("[hotkey] ▶ 録音開始")) << nolu.out();
    pulse.play_speech("hello from the road");
    press_x_key(RIGHT_ALT, false);

    ASSERT_TRUE(target.wait_for_pastes(1, std::chrono::seconds(60))) << nolu.out() << nolu.err();
    EXPECT_EQ(target.pastes()[0].text, "hello from the road");
    EXPECT_TRUE(wait_until([] { return clipboard_text() == "the user clipboard"; })) << clipboard_text();
    // The manager did stand between nolu and the window: it took the dictation, then the
    // user's text back from nolu.
    auto const taken = manager.taken();
    auto const dictation = std::find(taken.begin(), taken.end(), "hello from the road");
    ASSERT_NE(dictation, taken.end());
    EXPECT_NE(std::find(dictation, taken.end(), "the user clipboard"), taken.end());
    EXPECT_EQ(target.pastes().size(), 1u);
}

// The AI answers the first sentence only once right Alt is held again for the next one and
// some of it is spoken: the paste keys go out while the user holds Alt. Both texts reach the
// window in order, and the held key stays one recording, unbroken by nolu's own lift of it
// for the keys.
TEST(MainRoadE2E, RightAltHeldAgainWhileTheLastTextIsTypedKeepsOneRecordingAndBothTexts) {
    XServer x;
    SessionBus bus;
    PulseAudio pulse;
    TempDir record;
    HttpServer provider({ chat_answer("First sentence typed.", HELD) });
    fs::path const data = pulse.home() / ".nolu";
    write_script(data / "bin" / "whisper-cli", counting_engine(record.path()));
    write_file(data / "models" / "ggml-small.bin", "model");
    write_file(data / "settings.json", R"({"model": "small", "language": "en", "ai": {"enabled": true,
        "provider": "custom", "base_url": ")" + provider.url("/v1") + R"(", "model": "test-model",
        "api_key": "sk-loopback"}})");
    fs::path const first_speech = pulse.render_speech("hello from the road", "first.wav");
    fs::path const held_speech = pulse.render_speech("the next sentence", "held.wav");
    fs::path const after_speech = pulse.render_speech("and the rest of it", "after.wav");

    TargetWindow target;
    NoluProcess nolu(pulse.home(), { "--autostart" });
    ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();
    press_x_key(RIGHT_ALT, true);
    ASSERT_TRUE(nolu.wait_for_out("[hotkey] ▶ 録音開始")) << nolu.out();
    pulse.play(first_speech);
    press_x_key(RIGHT_ALT, false);
    ASSERT_TRUE(provider.wait_for_requests(1, std::chrono::seconds(60))) << nolu.out() << nolu.err();
    provider.set_routes({ chat_answer("Second sentence typed.") });

    press_x_key(RIGHT_ALT, true);
    auto const held_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return count_of(nolu.out(), "[hotkey] ▶ 録音開始") == 2; })) << nolu.out();
    ASSERT_TRUE(target.pastes().empty()) << "a text came before the provider answered";
    pulse.play(held_speech);
    // The first answer now: its text is typed while the key is held; then the key is down again.
    provider.release();
    ASSERT_TRUE(target.wait_for_pastes(1, std::chrono::seconds(60))) << nolu.out() << nolu.err();
    XQuery query;
    ASSERT_TRUE(wait_until([&] { return query.key_is_down(RIGHT_ALT); }));
    pulse.play(after_speech);
    press_x_key(RIGHT_ALT, false);
    std::chrono::duration<double> const held_for = std::chrono::steady_clock::now() - held_from;

    ASSERT_TRUE(target.wait_for_pastes(2, std::chrono::seconds(60))) << nolu.out() << nolu.err();
    // Every recording stopped has been typed or skipped: nothing more is to come.
    ASSERT_TRUE(wait_until([&] {
        std::string const out = nolu.out();
        return history_rows(data) + count_of(out, "[hotkey] （短すぎ/無音のためスキップ）") ==
            count_of(out, "[hotkey] ⏹ 録音停止 → 認識へ");
    }, std::chrono::seconds(60))) << nolu.out() << nolu.err();
    auto const pastes = target.pastes();
    ASSERT_EQ(pastes.size(), 2u) << nolu.out();
    EXPECT_EQ(pastes[0].keys, "ctrl+v");
    EXPECT_EQ(pastes[0].text, "First sentence typed.");
    EXPECT_EQ(pastes[1].text, "Second sentence typed.");
    // One recording for the held key, from its press to its release: the engine ran twice,
    // the second time over nearly all the time the key was held, and the AI got that run's text.
    EXPECT_EQ(engine_runs(record.path()), 2u);
    EXPECT_GT(wav_seconds(record / "runs" / "2.wav"), 0.75 * held_for.count()) << "held for " << held_for.count() << " s";
    auto const requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("spoken words 2"), std::string::npos) << requests[1].body;
    EXPECT_FALSE(query.key_is_down(RIGHT_ALT));
}

}
}
