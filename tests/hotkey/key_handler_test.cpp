/*
 * Exercises the hotkey key handler by feeding sequences of key events to on_key_event through a
 * Harness that builds a HotkeyState from resolved settings and routes every effect to FakeEffects.
 * The fake effects and the LoggingAppHandle append to one shared log, so effect calls and emitted
 * events are checked together as one ordered sequence against canned logs such as START and STOP.
 * Steps that flip fake flags or settings between events show how the handler reacts to microphone
 * loss, pastes and learning changes. Further tests cover the job contents, the start line from
 * resolve_hotkey_config and the key name to key code mapping.
 */
#include "hotkey/hotkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace nolu;
using namespace nolu::hotkey;

namespace {

using Log = std::vector<std::string>;

// Events and effects land in one log, so their order can be checked together.
class LoggingAppHandle : public AppHandle {
public:
    // Holds the log by reference, so the log must outlive the handle; Harness makes sure of this
    // by declaring log before app.
    explicit LoggingAppHandle(Log& log) : m_log(log) {}
    void emit_json(std::string_view event, std::string payload_json) override {
        // Each event becomes one line of name, a space and the payload, e.g. "recording-changed
        // true".
        m_log.push_back(std::string(event) + " " + payload_json);
    }

private:
    Log& m_log;
};

// Turns each effect call into a log line; the public fields below set what the queries return, and
// tests change them between steps.
class FakeEffects : public KeyEffects {
public:
    explicit FakeEffects(Log& log) : m_log(log) {}
    void start_recording() override { m_log.push_back("start_recording"); }
    void stop_recording() override { m_log.push_back("stop_recording"); }
    void show_hud() override { m_log.push_back("show_hud"); }
    bool is_wayland() override { return wayland; }
    // Logs the query itself, so the log shows whether the handler asked for the window class;
    // STOP_WAYLAND expects no such line.
    std::string active_window_class() override {
        m_log.push_back("active_window_class");
        return "xterm";
    }
    void record_event(std::string_view line) override { m_log.push_back("record_event " + std::string(line)); }
    void print(std::string_view line) override { m_log.push_back("print " + std::string(line)); }
    void start_dictation(DictationJob job) override {
        // The target goes into the line, so an empty target shows as "target=" in the Wayland
        // case.
        m_log.push_back("nolu-pipeline target=" + job.target_app);
        dictations.push_back(std::move(job));
    }
    void start_correction(CorrectionJob job) override {
        m_log.push_back("nolu-correction");
        corrections.push_back(std::move(job));
    }
    void start_discard() override { m_log.push_back("nolu-discard"); }
    bool is_injecting() override { return injecting; }
    // Matches on key and kind only and erases the first match, so each queued event is claimed
    // once; a second identical event is treated as the user's.
    bool is_own_key_event(KeyEvent const& event) override {
        auto const found = std::find_if(own.begin(), own.end(),
            [&](KeyEvent const& o) { return o.key == event.key && o.kind == event.kind; });
        if (found == own.end()) return false;
        own.erase(found);
        return true;
    }
    bool has_capture() override { return capture; }
    bool has_recorded_audio() override { return recorded; }

    bool wayland = false;
    bool injecting = false;
    // Starts true, so every run has a microphone until a MicLost step clears it.
    bool capture = true;
    std::vector<KeyEvent> own;  // a paste's lifts and presses again, each taken once
    bool recorded = false;
    std::vector<DictationJob> dictations;
    std::vector<CorrectionJob> corrections;

private:
    Log& m_log;
};

// Expected log slices; each test result is built by joining these in the order the handler should
// produce them.
Log const START = { "start_recording", "print [hotkey] ▶ 録音開始", "show_hud", "recording-changed true",
    "cue \"start\"" };
Log const CORRECTION_START = { "start_recording", "print [hotkey] ▶ 訂正モード録音開始", "show_hud",
    "recording-changed true", "status \"訂正モード：話してください（例:「ノーションを Notion に」）\"", "cue \"start\"" };
Log const STOP = { "stop_recording", "recording-changed false", "cue \"stop\"", "print [hotkey] ⏹ 録音停止 → 認識へ",
    "active_window_class", "nolu-pipeline target=xterm" };
Log const STOP_WAYLAND = { "stop_recording", "recording-changed false", "cue \"stop\"",
    "print [hotkey] ⏹ 録音停止 → 認識へ", "nolu-pipeline target=" };
Log const CORRECTION_STOP = { "stop_recording", "recording-changed false", "cue \"stop\"",
    "print [hotkey] ⏹ 訂正モード停止 → 認識へ", "nolu-correction" };
// One status line shared by the start and stop slices that report a missing microphone.
std::string const NO_CAPTURE = "status \"マイクに接続できないため録音できません（入力デバイスを確認してください）\"";
Log const START_WITHOUT_CAPTURE = { "start_recording", "print [hotkey] ▶ 録音開始", "show_hud", "recording-changed true",
    NO_CAPTURE, "cue \"start\"" };
Log const CORRECTION_START_WITHOUT_CAPTURE = { "start_recording", "print [hotkey] ▶ 訂正モード録音開始", "show_hud",
    "recording-changed true", NO_CAPTURE, "cue \"start\"" };
Log const STOP_WITHOUT_CAPTURE = { "stop_recording", "recording-changed false", "cue \"stop\"",
    "print [hotkey] ⏹ 録音停止（マイクに接続できないため破棄）", "record_event hotkey: マイクに接続できないため録音を破棄",
    NO_CAPTURE, "nolu-discard" };
Log const STOP_AFTER_LOSS = { "stop_recording", "recording-changed false", "cue \"stop\"",
    "print [hotkey] ⏹ 録音停止 → 認識へ（マイクとの接続が切れるまでの音声）", "active_window_class", "nolu-pipeline target=xterm" };
// CANCEL sends an empty status, so the status text is cleared before the cancel cue.
Log const CANCEL = { "stop_recording", "recording-changed false", "status \"\"", "cue \"cancel\"",
    "print [hotkey] ✕ 録音を破棄（Esc）", "record_event hotkey: Escで録音を破棄", "nolu-discard" };

// Concatenates slices in order; join({ START, STOP }) gives the 5 lines of START followed by the 6
// of STOP, 11 in all.
Log join(std::initializer_list<Log> parts) {
    Log all;
    for (auto const& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Drops every line that starts with "cue ", matching a run with sound_feedback off.
Log without_cues(Log log) {
    std::erase_if(log, [](std::string const& line) { return line.starts_with("cue "); });
    return log;
}

// The key steps call on_key_event; MicLost, MicBack, Heard and LearningOff only change the fake or
// the settings, and the handler sees the change at its next event.
enum class Step {
    MainDown, MainUp, CorrectionDown, CorrectionUp, EscDown, EscUp, OtherDown, Pointer, LearningOff, MicLost, MicBack,
    Heard
};

struct Harness {
    Log log;
    // app and effects are built after log because of member order, and both bind to that same log.
    std::shared_ptr<LoggingAppHandle> app = std::make_shared<LoggingAppHandle>(log);
    FakeEffects effects { log };
    std::shared_ptr<SharedSettings> settings;
    HotkeyState state;

    // The key config is resolved once here, so later edits to settings->value change neither the
    // keys nor hold mode; the settings object itself is shared with state, so LearningOff reaches
    // the handler.
    explicit Harness(Settings initial) : settings(std::make_shared<SharedSettings>(initial)) {
        auto const config = resolve_hotkey_config(initial.hotkey, initial.mode, initial.correction_hotkey);
        state.app = app;
        state.main_key = config.main_key;
        state.correction_key = config.correction_key;
        state.settings = settings;
        state.last_text = std::make_shared<SharedText>();
        state.hold_mode = config.hold_mode;
        state.effects = &effects;
    }

    void run(Step step) {
        auto const main = state.main_key;
        // Without a correction key the correction steps still send an event, using
        // Key::unnamed(0).
        auto const correction = state.correction_key.value_or(Key::unnamed(0));
        switch (step) {
        case Step::MainDown: return on_key_event(state, { KeyEvent::Kind::Press, main });
        case Step::MainUp: return on_key_event(state, { KeyEvent::Kind::Release, main });
        case Step::CorrectionDown: return on_key_event(state, { KeyEvent::Kind::Press, correction });
        case Step::CorrectionUp: return on_key_event(state, { KeyEvent::Kind::Release, correction });
        case Step::EscDown: return on_key_event(state, { KeyEvent::Kind::Press, Key::named(NamedKey::Escape) });
        case Step::EscUp: return on_key_event(state, { KeyEvent::Kind::Release, Key::named(NamedKey::Escape) });
        case Step::OtherDown: return on_key_event(state, { KeyEvent::Kind::Press, Key::unnamed(38) });
        // An event of kind Other on the main key, to check that only presses and releases act.
        case Step::Pointer: return on_key_event(state, { KeyEvent::Kind::Other, main });
        case Step::MicLost: effects.capture = false; return;
        case Step::MicBack: effects.capture = true; return;
        case Step::Heard: effects.recorded = true; return;
        case Step::LearningOff: {
            // Writes under the mutex that SharedSettings pairs with its value, as the handler may
            // read it.
            std::lock_guard lock(settings->mutex);
            settings->value.personal_learning = false;
            return;
        }
        }
    }
};

// mode is set to exactly "toggle" or "hold"; cues maps to sound_feedback.
Settings with(bool toggle, bool learning = true, bool cues = true) {
    Settings settings;
    settings.mode = toggle ? "toggle" : "hold";
    settings.personal_learning = learning;
    settings.sound_feedback = cues;
    return settings;
}

}

TEST(KeyHandler, EventSequencesGiveTheirEffectsInOrder) {
    using enum Step;
    struct Case {
        char const* name;
        Settings settings;
        std::vector<Step> steps;
        Log expected;
        bool wayland = false;
    };
    // "Toggle" with a capital is not recognised as toggle, so the expected log is that of hold
    // mode.
    Settings capital_toggle = with(false);
    capital_toggle.mode = "Toggle";

    // Trace of "toggle acts on releases only": the first MainDown does nothing, MainUp starts, the
    // two MainDowns do nothing and the last MainUp stops, giving START then STOP. In the toggle
    // case with MicLost, the first MainUp starts with capture present, then the lost microphone
    // and nothing heard make the stop discard.
    Case const cases[] = {
        { "hold with key repeats", with(false), { MainDown, MainDown, MainDown, MainUp }, join({ START, STOP }) },
        { "release without a press", with(false), { MainUp }, {} },
        { "hold twice", with(false), { MainDown, MainUp, MainDown, MainUp }, join({ START, STOP, START, STOP }) },
        { "toggle acts on releases only", with(true), { MainDown, MainUp, MainDown, MainDown, MainUp },
            join({ START, STOP }) },
        { "Toggle with a capital means hold", capital_toggle, { MainDown, MainUp }, join({ START, STOP }) },
        { "Esc while idle", with(false), { EscDown, EscUp }, {} },
        { "Esc while idle, toggle", with(true), { EscDown }, {} },
        { "Esc in a held recording; the release does nothing", with(false), { MainDown, EscDown, EscUp, MainUp },
            join({ START, CANCEL }) },
        { "Esc in a toggled recording; the next release starts again", with(true),
            { MainDown, MainUp, EscDown, MainDown, MainUp }, join({ START, CANCEL, START }) },
        { "Esc in a correction", with(false), { CorrectionDown, EscDown, CorrectionUp },
            join({ CORRECTION_START, CANCEL }) },
        { "Esc with both cancels the main one first", with(false),
            { MainDown, CorrectionDown, EscDown, CorrectionUp, MainUp },
            join({ START, CORRECTION_START, CANCEL, CORRECTION_STOP }) },
        { "two Escs with both cancel both", with(false),
            { MainDown, CorrectionDown, EscDown, EscDown, CorrectionUp, MainUp, EscDown },
            join({ START, CORRECTION_START, CANCEL, CANCEL }) },
        { "correction hold", with(false), { CorrectionDown, CorrectionDown, CorrectionUp, CorrectionUp },
            join({ CORRECTION_START, CORRECTION_STOP }) },
        { "correction holds in toggle mode too", with(true), { CorrectionDown, CorrectionUp },
            join({ CORRECTION_START, CORRECTION_STOP }) },
        { "main start during a correction, then both stop", with(false),
            { CorrectionDown, MainDown, MainUp, CorrectionUp },
            join({ CORRECTION_START, START, STOP, CORRECTION_STOP }) },
        { "correction stop while main goes on", with(false), { MainDown, CorrectionDown, CorrectionUp, MainUp },
            join({ START, CORRECTION_START, CORRECTION_STOP, STOP }) },
        { "correction key with personal learning off", with(false, false),
            { MainDown, CorrectionDown, CorrectionUp, MainUp }, join({ START, STOP }) },
        { "learning switched off while the correction key is held", with(false),
            { CorrectionDown, LearningOff, CorrectionUp }, join({ CORRECTION_START, CORRECTION_STOP }) },
        { "no cues without sound feedback", with(false, true, false),
            { MainDown, MainUp, CorrectionDown, EscDown }, without_cues(join({ START, STOP, CORRECTION_START, CANCEL })) },
        { "other keys and pointer events", with(false), { OtherDown, Pointer, EscUp }, {} },
        { "no window class on Wayland", with(false), { MainDown, MainUp }, join({ START, STOP_WAYLAND }), true },
        { "without a microphone the start and the stop say so, and no job runs", with(false),
            { MicLost, MainDown, MainUp, CorrectionDown, CorrectionUp },
            join({ START_WITHOUT_CAPTURE, STOP_WITHOUT_CAPTURE, CORRECTION_START_WITHOUT_CAPTURE, STOP_WITHOUT_CAPTURE }) },
        { "a microphone back before the stop dictates", with(false), { MicLost, MainDown, MicBack, MainUp },
            join({ START_WITHOUT_CAPTURE, STOP }) },
        { "a microphone lost during the recording before it heard anything", with(true), { MainUp, MicLost, MainUp },
            join({ START, STOP_WITHOUT_CAPTURE }) },
        { "a microphone lost after it heard speech dictates that speech", with(false),
            { MainDown, Heard, MicLost, MainUp, CorrectionDown, CorrectionUp },
            join({ START, STOP_AFTER_LOSS, CORRECTION_START_WITHOUT_CAPTURE, CORRECTION_STOP }) },
    };
    // Each case gets a fresh Harness, so no recording state carries over; SCOPED_TRACE names the
    // failing case.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(c.settings);
        // Set before any step, since the stop checks it when choosing whether to ask for the
        // window class.
        harness.effects.wayland = c.wayland;
        for (auto step : c.steps) harness.run(step);
        EXPECT_EQ(harness.log, c.expected);
    }
}

// With left Control and left Shift as hotkeys, the keys a paste can type, their events are ignored
// while the fake reports injecting.
TEST(KeyHandler, IgnoresLeftModifiersWhileThePasteTypes) {
    Settings control_left = with(false);
    control_left.hotkey = "ControlLeft";
    control_left.correction_hotkey = "ShiftLeft";
    Harness paste_keys(control_left);
    // With injecting set from the start, neither hotkey's press nor release acts, so the log stays
    // empty.
    paste_keys.effects.injecting = true;
    for (auto step : { Step::MainDown, Step::MainUp, Step::CorrectionDown, Step::CorrectionUp }) paste_keys.run(step);
    EXPECT_TRUE(paste_keys.log.empty());

    paste_keys.effects.injecting = false;
    paste_keys.run(Step::MainDown);
    // The press came while not injecting and started the recording; the release during injecting
    // is ignored, so the recording stays on.
    paste_keys.effects.injecting = true;
    paste_keys.run(Step::MainUp);  // the paste released every modifier; the user still holds the key
    EXPECT_EQ(paste_keys.log, START);
    EXPECT_TRUE(paste_keys.state.recording.load());

    Harness right_alt(with(false));  // right Alt and Escape are never typed by a paste
    right_alt.effects.injecting = true;
    // The default main key and Escape still act while injecting: the press starts and Escape
    // cancels.
    for (auto step : { Step::MainDown, Step::EscDown }) right_alt.run(step);
    EXPECT_EQ(right_alt.log, join({ START, CANCEL }));
}

// A paste lifts the held hotkey and presses it again: the recording goes on, in either mode,
// and only the user's own release afterwards acts.
TEST(KeyHandler, APastesLiftOfTheHeldKeyIsNoReleaseOfIt) {
    // Both modes are run; toggle starts on a release and hold on a press.
    for (bool const toggle : { false, true }) {
        SCOPED_TRACE(toggle ? "toggle" : "hold");
        Harness harness(with(toggle));
        auto const main = harness.state.main_key;
        if (toggle) harness.run(Step::MainUp);
        else harness.run(Step::MainDown);
        // The next release and press are claimed as the paste's own, so they neither stop nor
        // restart the recording.
        harness.effects.own = { { KeyEvent::Kind::Release, main }, { KeyEvent::Kind::Press, main } };
        harness.run(Step::MainUp);
        harness.run(Step::MainDown);
        EXPECT_EQ(harness.log, START);
        EXPECT_TRUE(harness.state.recording.load());
        // The queue is now empty, so this release is the user's and gives the stop.
        harness.run(Step::MainUp);
        EXPECT_EQ(harness.log, join({ START, STOP }));
    }
}

// The language is changed after the press but before the release, so the dictation job must carry
// the settings read at the stop.
TEST(KeyHandler, JobsCarryTheSettingsOfTheStopAndTheSharedHandles) {
    Harness harness(with(false));
    harness.run(Step::MainDown);
    {
        std::lock_guard lock(harness.settings->mutex);
        harness.settings->value.language = "en";
    }
    harness.run(Step::MainUp);
    harness.run(Step::CorrectionDown);
    harness.run(Step::CorrectionUp);
    ASSERT_EQ(harness.effects.dictations.size(), 1u);
    ASSERT_EQ(harness.effects.corrections.size(), 1u);
    auto const& dictation = harness.effects.dictations[0];
    EXPECT_EQ(dictation.settings.language, "en");
    EXPECT_EQ(dictation.target_app, "xterm");
    EXPECT_EQ(dictation.app, harness.state.app);
    EXPECT_EQ(dictation.last_text, harness.state.last_text);
    auto const& correction = harness.effects.corrections[0];
    // The correction job holds a copy equal to the current settings and also the shared settings
    // object itself.
    EXPECT_EQ(correction.settings, harness.settings->copy());
    EXPECT_EQ(correction.shared_settings, harness.settings);
    EXPECT_EQ(correction.last_text, harness.state.last_text);
    EXPECT_FALSE(dictation.capture_lost);

    // Speech was heard before the microphone was lost, so the stop still dictates but marks the
    // job capture_lost.
    Harness lost(with(false));
    for (auto step : { Step::MainDown, Step::Heard, Step::MicLost, Step::MainUp }) lost.run(step);
    ASSERT_EQ(lost.effects.dictations.size(), 1u);
    EXPECT_TRUE(lost.effects.dictations[0].capture_lost);
}

// Rows show an unknown or badly spaced name keeping its raw text in key= while the target falls
// back to AltGr; a correction key whose resolved key equals the main target becomes None, so "
// ControlRight" gives None beside AltRight but AltGr beside ControlRight.
TEST(HotkeyConfig, StartLineNamesKeyTargetModeAndCorrectionKey) {
    struct Case { std::string hotkey, mode, correction, line; };
    Case const cases[] = {
        { "AltRight", "hold", "ControlRight", "key=AltRight target=AltGr mode=hold(長押し) 訂正キー=ControlRight" },
        { "AltRight", "Toggle", "ControlRight", "key=AltRight target=AltGr mode=hold(長押し) 訂正キー=ControlRight" },
        { "LeftAlt", "toggle", "F12", "key=LeftAlt target=Alt mode=toggle 訂正キー=F12" },
        { "altright", "hold", "ShiftLeft", "key=altright target=AltGr mode=hold(長押し) 訂正キー=ShiftLeft" },
        { " AltRight", "hold", "", "key= AltRight target=AltGr mode=hold(長押し) 訂正キー=None" },
        { "Escape", "hold", " \t\xE3\x80\x80", "key=Escape target=AltGr mode=hold(長押し) 訂正キー=None" },
        { "AltRight", "hold", "AltGr", "key=AltRight target=AltGr mode=hold(長押し) 訂正キー=None" },
        { "AltRight", "hold", " ControlRight", "key=AltRight target=AltGr mode=hold(長押し) 訂正キー=None" },
        { "ControlRight", "hold", " ControlRight", "key=ControlRight target=ControlRight mode=hold(長押し) 訂正キー=AltGr" },
        { "", "", "RightMeta", "key= target=AltGr mode=hold(長押し) 訂正キー=MetaRight" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.hotkey + "/" + c.mode + "/" + c.correction);
        EXPECT_EQ(start_line(resolve_hotkey_config(c.hotkey, c.mode, c.correction)), "[hotkey] 監視開始: " + c.line);
    }
}

// Each name maps to a code and back; names with the wrong case, unknown F keys and "Ctrl" fall
// back to the AltGr entry.
TEST(Keys, NamesResolveToEvdevKeyCodes) {
    struct Case { char const* name; unsigned x_code; char const* label; };
    Case const cases[] = {
        { "AltLeft", 64, "Alt" }, { "AltGr", 108, "AltGr" }, { "RightAlt", 108, "AltGr" },
        { "LeftControl", 37, "ControlLeft" }, { "RightControl", 105, "ControlRight" },
        { "LeftShift", 50, "ShiftLeft" }, { "RightShift", 62, "ShiftRight" },
        { "LeftMeta", 133, "MetaLeft" }, { "MetaRight", 134, "MetaRight" }, { "CapsLock", 66, "CapsLock" },
        { "F1", 67, "F1" }, { "F10", 76, "F10" }, { "F11", 95, "F11" }, { "F12", 96, "F12" },
        { "f1", 108, "AltGr" }, { "F13", 108, "AltGr" }, { "Ctrl", 108, "AltGr" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const key = parse_hotkey(c.name);
        EXPECT_EQ(x_code_of(key.name), c.x_code);
        EXPECT_EQ(key_from_x_code(c.x_code), key);
        EXPECT_EQ(key_label(key), c.label);
    }
    // Codes outside the named table stay unnamed with their code, so two different codes never
    // compare equal.
    EXPECT_EQ(key_from_x_code(9), Key::named(NamedKey::Escape));
    EXPECT_EQ(key_from_x_code(38), Key::unnamed(38));
    EXPECT_NE(key_from_x_code(38), key_from_x_code(39));
}
