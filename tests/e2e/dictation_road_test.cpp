// The whole dictation road for real: right Alt pressed on a private X server through
// XTest, speech played into a PulseAudio microphone, the stand-in engine, the clean-up,
// the AI provider on a loopback server, the paste into the tests' own target window,
// the history file and the spoken corrections.
#include "rig/dictation_rig.h"

#include "config/config.h"
#include "core/process.h"
#include "inject/inject.h"
#include "storage/history.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

using namespace nolu;
using namespace nolu::test;

namespace {

using Lines = std::vector<std::string>;

// Key codes handed to KeyPresser; the constant names say which key each one is.
constexpr unsigned RIGHT_ALT = 108;
constexpr unsigned RIGHT_CONTROL = 105;
constexpr unsigned ESCAPE = 9;
// Used for waits that span an engine run and, in some tests, an AI request; other waits take the
// helpers' own default.
constexpr auto ROAD_TIMEOUT = std::chrono::seconds(30);

// Rig defaults with the microphone and listener options on, which every test below needs to press
// keys and play speech into nolu.
DictationRig::Options road() {
    auto options = DictationRig::defaults();
    options.microphone = true;
    options.listener = true;
    return options;
}

// Holds `key` while the speech plays: `starts` is how many recordings began before.
void hold_and_speak(DictationRig& rig, KeyPresser& keys, unsigned key, std::size_t starts) {
    keys.press(key);
    // Each recording emits recording-changed twice (true, then false), so after `starts` earlier
    // ones the new start is event 2*starts+1; for example, starts 1 waits for the third. Playing
    // speech before this event would miss the recording.
    ASSERT_TRUE(rig.events().wait_for("recording-changed", 2 * starts + 1));
    rig.pulse().play_speech("hello world, this is a dictation test");
    keys.release(key);
}

// An empty query with a limit of 100 returns every row these tests make; a failed search fails the
// test and yields an empty list, so callers' size checks fail instead of reading a missing value.
std::vector<storage::HistoryEntry> history() {
    auto entries = storage::history_search("", 100);
    EXPECT_TRUE(entries.has_value());
    return entries ? *entries : std::vector<storage::HistoryEntry> {};
}

}

TEST(DictationRoad, HeldRightAltTypesTheCleanedTextAndStoresIt) {
    auto options = road();
    options.settings.replacements = { { "world", "World" } };
    DictationRig rig(options);
    rig.engine().set_transcript("hello world");
    KeyPresser keys;

    hold_and_speak(rig, keys, RIGHT_ALT, 0);
    ASSERT_TRUE(rig.events().wait_for("history-changed", 1, ROAD_TIMEOUT));

    // The full order: the start cue follows recording-changed true, the stop cue follows its
    // false, then the engine status, the replaced transcript, the cleared status, and the history
    // row last.
    EXPECT_EQ(rig.event_lines(), (Lines { "recording-changed true", "cue \"start\"", "recording-changed false",
                                     "cue \"stop\"", "status \"認識中…\"", "transcription \"hello World\"",
                                     "status \"\"", "history-changed null" }));
    ASSERT_TRUE(rig.target().wait_for_pastes(1));
    EXPECT_EQ(rig.target().pastes()[0].text, "hello World");
    auto const rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "hello World");
    // The history row stores the class of the window active at paste time, which is the tests'
    // target window.
    EXPECT_EQ(rows[0].app, inject::active_window_class());  // the target window's class
    EXPECT_EQ(rig.state().last_text->copy(), "hello World");
    // The engine got the speech: well over a second of 16 kHz sound, not silence.
    auto const samples = wav_samples(rig.engine().wav_of_run(1));
    // At 16 kHz, more than 16000 samples is over a second of audio, and an RMS above 300 tells
    // speech apart from silence.
    EXPECT_GT(samples.size(), 16000u);
    EXPECT_GT(rms(samples), 300);
}

TEST(DictationRoad, EscapeCancelsWithoutRunningTheEngine) {
    DictationRig rig(road());
    rig.engine().set_transcript("after the cancel");
    KeyPresser keys;
    keys.press(RIGHT_ALT);
    ASSERT_TRUE(rig.events().wait_for("recording-changed", 1));
    keys.tap(ESCAPE);
    // The second cue (start, then cancel) marks that the cancel is done before the key goes up.
    ASSERT_TRUE(rig.events().wait_for("cue", 2));
    keys.release(RIGHT_ALT);  // nothing more: the recording is gone
    EXPECT_EQ(rig.event_lines(), (Lines { "recording-changed true", "cue \"start\"", "recording-changed false",
                                     "status \"\"", "cue \"cancel\"" }));

    // The next dictation is the first engine run and the only history row.
    hold_and_speak(rig, keys, RIGHT_ALT, 1);
    ASSERT_TRUE(rig.events().wait_for("history-changed", 1, ROAD_TIMEOUT));
    EXPECT_EQ(rig.engine().runs(), 1u);
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].text, "after the cancel");
}

TEST(DictationRoad, ToggleModeStartsAndStopsOnReleases) {
    auto options = road();
    options.settings.mode = "toggle";
    DictationRig rig(options);
    rig.engine().set_transcript("toggled");
    KeyPresser keys;
    keys.tap(RIGHT_ALT);
    ASSERT_TRUE(rig.events().wait_for("recording-changed", 1));
    rig.pulse().play_speech("toggle mode");
    // Only "true" so far: in toggle mode, releasing the key after the first tap does not stop the
    // recording; the second tap does.
    EXPECT_EQ(rig.events().payloads("recording-changed"), Lines { "true" });
    keys.tap(RIGHT_ALT);
    ASSERT_TRUE(rig.events().wait_for("history-changed", 1, ROAD_TIMEOUT));
    EXPECT_EQ(rig.events().payloads("recording-changed"), (Lines { "true", "false" }));
    ASSERT_TRUE(rig.target().wait_for_pastes(1));
    EXPECT_EQ(rig.target().pastes()[0].text, "toggled");
}

TEST(DictationRoad, ATooShortPressOnlyClearsTheStatus) {
    auto options = road();
    // With cues off, the expected lines hold no cue entries, only the two recording changes and
    // the cleared status.
    options.settings.sound_feedback = false;
    DictationRig rig(options);
    KeyPresser keys;
    keys.tap(RIGHT_ALT);
    ASSERT_TRUE(rig.events().wait_for("status", 1));
    EXPECT_EQ(rig.event_lines(), (Lines { "recording-changed true", "recording-changed false", "status \"\"" }));
    EXPECT_EQ(rig.engine().runs(), 0u);
}

TEST(DictationRoad, AnEngineErrorIsShownAndNothingIsTyped) {
    DictationRig rig(road());
    rig.engine().fail_with("model file is broken");
    KeyPresser keys;
    hold_and_speak(rig, keys, RIGHT_ALT, 0);
    ASSERT_TRUE(rig.events().wait_for("status", 2, ROAD_TIMEOUT));
    // The engine's stderr reaches the status inside the whisper-cli exit-code message; nothing is
    // pasted and no row is stored.
    EXPECT_EQ(rig.events().payloads("status"),
        (Lines { "\"認識中…\"", "\"認識エラー: whisper-cli 異常終了: 終了コード 1: model file is broken\"" }));
    EXPECT_TRUE(rig.target().pastes().empty());
    EXPECT_TRUE(history().empty());
}

TEST(DictationRoad, AiFormatsThroughTheProviderOrLeavesTheRecognisedText) {
    struct Case { char const* name; int status; std::string typed; Lines statuses; };
    // The third status of the 503 case is only a placeholder, since its text embeds the provider
    // error and is checked at the else branch instead.
    Case const cases[] = {
        { "formatted", 200, "Hello, world.", { "\"認識中…\"", "\"AI整形中…\"", "\"\"" } },
        { "provider down", 503, "hello world", { "\"認識中…\"", "\"AI整形中…\"", "*" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server({ { "POST", "/v1/chat/completions", c.status, { { "Content-Type", "application/json" } },
            c.status == 200 ? R"({"choices":[{"message":{"content":"Hello, world."}}]})" : "{}" } });
        auto options = road();
        options.settings.ai.enabled = true;
        options.settings.ai.provider = "custom";
        options.settings.ai.base_url = server.url("/v1");
        options.settings.ai.model = "test-model";
        options.settings.ai.api_key = "sk-loopback";
        DictationRig rig(options);
        rig.engine().set_transcript("hello world");
        KeyPresser keys;
        hold_and_speak(rig, keys, RIGHT_ALT, 0);
        ASSERT_TRUE(rig.events().wait_for("history-changed", 1, ROAD_TIMEOUT));

        ASSERT_TRUE(rig.target().wait_for_pastes(1));
        EXPECT_EQ(rig.target().pastes()[0].text, c.typed);
        EXPECT_EQ(history().at(0).text, c.typed);
        auto const statuses = rig.events().payloads("status");
        ASSERT_EQ(statuses.size(), c.statuses.size());
        EXPECT_EQ(statuses[0], c.statuses[0]);
        EXPECT_EQ(statuses[1], c.statuses[1]);
        if (c.status == 200) {
            EXPECT_EQ(statuses[2], c.statuses[2]);
            EXPECT_TRUE(rig.events().payloads("ai-error").empty());
        } else {
            auto const errors = rig.events().payloads("ai-error");
            ASSERT_EQ(errors.size(), 1u);
            // errors[0] is a JSON string; substr(1) drops its opening quote, so the status must be
            // the prefix followed by the error text and its closing quote.
            EXPECT_EQ(statuses[2], "\"AI整形に失敗（そのまま入力しました）: " + errors[0].substr(1));
        }
        // A failed provider answer is not retried: exactly one request, carrying the key as a
        // Bearer header.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-loopback");
    }
}

// With personal_learning, a dictation on right Control is taken as a correction: "ノーションを Notion に"
// stores the rule and types the last text again with it applied.
TEST(DictationRoad, ASpokenCorrectionLearnsTheRuleAndTypesTheLastTextAgain) {
    auto options = road();
    options.settings.personal_learning = true;
    DictationRig rig(options);
    KeyPresser keys;

    rig.engine().set_transcript("ノーションで書く");
    hold_and_speak(rig, keys, RIGHT_ALT, 0);
    ASSERT_TRUE(rig.events().wait_for("history-changed", 1, ROAD_TIMEOUT));
    ASSERT_TRUE(rig.target().wait_for_pastes(1));

    rig.engine().set_transcript("ノーションを Notion に");
    hold_and_speak(rig, keys, RIGHT_CONTROL, 1);
    ASSERT_TRUE(rig.events().wait_for("settings-changed", 1, ROAD_TIMEOUT));
    ASSERT_TRUE(rig.target().wait_for_pastes(2));
    EXPECT_EQ(rig.target().pastes()[1].text, "Notionで書く");
    ASSERT_TRUE(wait_until([&] {
        return rig.events().payloads("status").back() == "\"覚えました：ノーション → Notion\"";
    }));
    // Index 2 is the prompt shown when the correction recording starts, after the first
    // dictation's engine status and its cleared status.
    EXPECT_EQ(rig.events().payloads("status")[2], "\"訂正モード：話してください（例:「ノーションを Notion に」）\"");

    auto const saved = config::settings_from_json_text(read_file(rig.data_dir() / "settings.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->replacements, (std::vector<Replacement> { { "ノーション", "Notion", true } }));
    EXPECT_EQ(rig.state().last_text->copy(), "Notionで書く");
}

namespace {

// A failed xclip gives a marker that never equals a real text, so the waits that compare against
// it keep polling.
std::string xclip_clipboard() {
    process::Command command;
    command.program = "xclip";
    command.args = { "-selection", "clipboard", "-o" };
    auto const outcome = process::run(command);
    return outcome.finished && outcome.finished->success() ? outcome.finished->output : "(xclip failed)";
}

// As the user's own copy: xclip stays behind as the owner until another program takes it.
void copy_as_user(std::string const& text) {
    process::Command command;
    command.program = "xclip";
    command.args = { "-selection", "clipboard", "-i" };
    command.input = process::Input::Pipe;
    command.input_bytes = text;
    command.output = process::Output::Discard;
    command.error_output = process::Output::Discard;
    auto const outcome = process::run(command);
    ASSERT_TRUE(outcome.finished && outcome.finished->success());
    // The copy counts as made only once a read returns it, so the dictations start with the user's
    // text already on the clipboard.
    ASSERT_TRUE(wait_until([&] { return xclip_clipboard() == text; }));
}

// Same provider settings as the AI test, pointed at the given loopback server.
DictationRig::Options with_ai(HttpServer const& server) {
    auto options = road();
    options.settings.ai.enabled = true;
    options.settings.ai.provider = "custom";
    options.settings.ai.base_url = server.url("/v1");
    options.settings.ai.model = "test-model";
    options.settings.ai.api_key = "sk-loopback";
    return options;
}

}

// A clipboard manager takes each text over at once, and the window reads it half a second
// after the keys (a busy editor): every dictation arrives, and the user's clipboard comes back.
TEST(DictationRoad, AClipboardManagerAndALateWindowStillGetTheDictatedTexts) {
    auto options = road();
    options.clipboard_manager = true;
    // The target reads each paste 500 ms after the keys, while the clipboard manager has already
    // taken the text over.
    options.target_read_delay = std::chrono::milliseconds(500);
    DictationRig rig(options);
    copy_as_user("ユーザーのクリップボード");
    KeyPresser keys;
    Lines const texts = { "first dictation", "second dictation" };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        rig.engine().set_transcript(texts[i]);
        hold_and_speak(rig, keys, RIGHT_ALT, i);
        ASSERT_TRUE(rig.target().wait_for_pastes(i + 1, ROAD_TIMEOUT));
        EXPECT_EQ(rig.target().pastes()[i].text, texts[i]);
    }
    // After both pastes the user's own copy must come back within ten seconds.
    EXPECT_TRUE(wait_until([] { return xclip_clipboard() == "ユーザーのクリップボード"; }, std::chrono::seconds(10)));
}

// The next sentence's key is held while the last one is typed (its AI answer comes once the
// key is held and spoken into): the paste reaches the window as plain Control+V, and the held
// recording goes on unbroken.
TEST(DictationRoad, TheNextKeyHeldWhileTheLastTextIsTypedLosesNeither) {
    // HELD keeps the first answer back until server.release(), so "alpha" waits on the AI while
    // the next key goes down.
    HttpServer server({ chat_answer("整形ALPHA。", HELD) });
    DictationRig rig(with_ai(server));
    KeyPresser keys;
    rig.engine().set_transcript("alpha");
    hold_and_speak(rig, keys, RIGHT_ALT, 0);
    ASSERT_TRUE(server.wait_for_requests(1, ROAD_TIMEOUT));
    // Later requests are answered at once with the second text.
    server.set_routes({ chat_answer("整形BRAVO。") });

    rig.engine().set_transcript("bravo");
    keys.press(RIGHT_ALT);  // before the first answer, held through its typing
    // The third recording-changed is the second recording's start, so speech played now is
    // captured.
    ASSERT_TRUE(rig.events().wait_for("recording-changed", 3));
    rig.pulse().play_speech("the next sentence while the last one is typed");
    server.release();
    ASSERT_TRUE(rig.events().wait_for("history-changed", 1, ROAD_TIMEOUT));
    ASSERT_TRUE(rig.target().wait_for_pastes(1));
    // The key goes up only after the first paste, so it stays held through that typing.
    keys.release(RIGHT_ALT);
    ASSERT_TRUE(rig.events().wait_for("history-changed", 2, ROAD_TIMEOUT));

    ASSERT_TRUE(rig.target().wait_for_pastes(2));
    auto const pastes = rig.target().pastes();
    // The paste arrives as plain Control+V even with right Alt held down.
    EXPECT_EQ(pastes[0].keys, "ctrl+v");
    EXPECT_EQ(pastes[0].text, "整形ALPHA。");
    EXPECT_EQ(pastes[1].text, "整形BRAVO。");
    EXPECT_EQ(rig.events().payloads("recording-changed"), (Lines { "true", "false", "true", "false" }));
    EXPECT_EQ(rig.engine().runs(), 2u);
    auto const rows = history();
    ASSERT_EQ(rows.size(), 2u);
}

// A correction spoken while the dictation before it still waits for the AI acts once that
// text is typed: the AI's text first, then the same text corrected.
TEST(DictationRoad, ACorrectionTakesItsTurnAfterTheDictationSpokenBefore) {
    HttpServer server({ chat_answer("ノーションで書く。", HELD) });
    auto options = with_ai(server);
    options.settings.personal_learning = true;
    DictationRig rig(options);
    KeyPresser keys;
    rig.engine().set_transcript("ノーションで書く");
    hold_and_speak(rig, keys, RIGHT_ALT, 0);
    ASSERT_TRUE(server.wait_for_requests(1, ROAD_TIMEOUT));

    rig.engine().set_transcript("ノーションを Notion に");
    hold_and_speak(rig, keys, RIGHT_CONTROL, 1);
    // The correction is heard before the AI answers the dictation.
    ASSERT_TRUE(wait_until([&] { return rig.engine().exited_at(2) != 0; }, ROAD_TIMEOUT));
    server.release();
    ASSERT_TRUE(rig.events().wait_for("settings-changed", 1, ROAD_TIMEOUT));
    ASSERT_TRUE(rig.target().wait_for_pastes(2, ROAD_TIMEOUT));
    auto const pastes = rig.target().pastes();
    EXPECT_EQ(pastes[0].text, "ノーションで書く。");
    // The correction applies to the AI's text, full stop included, not to the raw transcript.
    EXPECT_EQ(pastes[1].text, "Notionで書く。");
    EXPECT_TRUE(wait_until([&] {
        return rig.events().payloads("status").back() == "\"覚えました：ノーション → Notion\"";
    }));
    EXPECT_EQ(rig.state().last_text->copy(), "Notionで書く。");
}
