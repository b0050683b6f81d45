// The key handler: two flags decide whether a key event starts, stops or cancels a
// main or a correction recording.
#include "hotkey/hotkey.h"

#include "audio/recorder/cue.h"
#include "core/utf8.h"

#include <mutex>

namespace nolu::hotkey {

namespace {

constexpr std::string_view CORRECTION_PROMPT = "訂正モード：話してください（例:「ノーションを Notion に」）";
constexpr std::string_view NO_CAPTURE_STATUS = "マイクに接続できないため録音できません（入力デバイスを確認してください）";

// Without a microphone nothing can be heard: the stop says why instead of a silent skip.
void end_without_capture(HotkeyState& state) {
    state.effects->print("[hotkey] ⏹ 録音停止（マイクに接続できないため破棄）");
    state.effects->record_event("hotkey: マイクに接続できないため録音を破棄");
    state.app->emit("status", NO_CAPTURE_STATUS);
    // The recording goes to the discard thread instead of a dictation or correction.
    state.effects->start_discard();
}

void start_main(HotkeyState& state) {
    // The recording starts even without a microphone and only the status differs; the stop then
    // ends it through end_without_capture unless samples came in.
    bool const has_capture = state.effects->has_capture();
    state.effects->start_recording();
    state.effects->print("[hotkey] ▶ 録音開始");
    state.effects->show_hud();
    emit_recording_changed(*state.app, true);
    if (!has_capture) state.app->emit("status", NO_CAPTURE_STATUS);
    emit_cue(*state.app, *state.settings, "start");
}

void start_correction(HotkeyState& state) {
    bool const has_capture = state.effects->has_capture();
    state.effects->start_recording();
    state.effects->print("[hotkey] ▶ 訂正モード録音開始");
    state.effects->show_hud();
    emit_recording_changed(*state.app, true);
    state.app->emit("status", has_capture ? CORRECTION_PROMPT : NO_CAPTURE_STATUS);
    emit_cue(*state.app, *state.settings, "start");
}

void stop_main(HotkeyState& state) {
    state.effects->stop_recording();
    emit_recording_changed(*state.app, false);
    emit_cue(*state.app, *state.settings, "stop");
    // What a microphone lost during the recording heard before is kept.
    bool const capture_lost = !state.effects->has_capture();
    // A lost microphone with samples still dictates them, flagged capture_lost; with no samples
    // the recording is discarded and the status says why.
    if (capture_lost && !state.effects->has_recorded_audio()) return end_without_capture(state);
    state.effects->print(capture_lost ? "[hotkey] ⏹ 録音停止 → 認識へ（マイクとの接続が切れるまでの音声）"
                                      : "[hotkey] ⏹ 録音停止 → 認識へ");
    // On Wayland the focused window's class is not read, so the job's target_app is empty.
    std::string target_app = state.effects->is_wayland() ? std::string() : state.effects->active_window_class();
    // Settings are copied at the stop, so changes made while the job runs do not reach it.
    state.effects->start_dictation(DictationJob {
        .app = state.app,
        .settings = state.settings->copy(),
        .target_app = std::move(target_app),
        .recorder = state.recorder,
        .last_text = state.last_text,
        .capture_lost = capture_lost,
    });
}

void stop_correction(HotkeyState& state) {
    state.effects->stop_recording();
    emit_recording_changed(*state.app, false);
    emit_cue(*state.app, *state.settings, "stop");
    // Unlike the main stop, a lost microphone is not flagged on the job; only no capture together
    // with no samples discards.
    if (!state.effects->has_capture() && !state.effects->has_recorded_audio()) return end_without_capture(state);
    state.effects->print("[hotkey] ⏹ 訂正モード停止 → 認識へ");
    state.effects->start_correction(CorrectionJob {
        .app = state.app,
        .settings = state.settings->copy(),
        .recorder = state.recorder,
        .shared_settings = state.settings,
        .last_text = state.last_text,
    });
}

// Serves both kinds of recording: the caller has already cleared the flag, and the status is
// emptied so no prompt stays.
void cancel(HotkeyState& state) {
    state.effects->stop_recording();
    emit_recording_changed(*state.app, false);
    state.app->emit("status", "");
    emit_cue(*state.app, *state.settings, "cancel");
    state.effects->print("[hotkey] ✕ 録音を破棄（Esc）");
    state.effects->record_event("hotkey: Escで録音を破棄");
    state.effects->start_discard();
}

void on_main_key(HotkeyState& state, KeyEvent::Kind kind) {
    if (kind == KeyEvent::Kind::Press) {
        // Toggle mode acts on releases only; a held key's repeats fail the swap.
        if (state.hold_mode && !state.recording.exchange(true)) start_main(state);
        return;
    }
    // A hold-mode release stops only a recording this key started; a release after Escape finds
    // the flag cleared and does nothing.
    if (state.hold_mode) {
        if (state.recording.exchange(false)) stop_main(state);
        return;
    }
    // Only this thread writes the flag, so the read and the swap cannot be split.
    bool const was_recording = state.recording.load();
    // Toggle example: the first release starts a recording, the second stops it.
    state.recording.exchange(!was_recording);
    if (was_recording) stop_main(state);
    else start_main(state);
}

void on_correction_key(HotkeyState& state, KeyEvent::Kind kind) {
    if (kind == KeyEvent::Kind::Press) {
        // The correction key always works as hold-to-talk, whatever hold_mode says.
        if (state.correction_recording.exchange(true)) return;
        // The flag is set before personal_learning is read; when learning is off it is cleared
        // again, so the release finds nothing to stop.
        bool const learning = state.settings->copy_field(&Settings::personal_learning);
        if (!learning) {
            state.correction_recording.store(false);
            return;
        }
        start_correction(state);
        return;
    }
    if (state.correction_recording.exchange(false)) stop_correction(state);
}

void on_escape(HotkeyState& state, KeyEvent::Kind kind) {
    // With both recordings on, one press cancels the main one and a second press the correction.
    if (kind != KeyEvent::Kind::Press) return;
    if (state.recording.exchange(false)) cancel(state);
    else if (state.correction_recording.exchange(false)) cancel(state);
}

}

void on_key_event(HotkeyState& state, KeyEvent const& event) {
    if (event.kind == KeyEvent::Kind::Other) return;
    // A paste lifts the keys the user holds and presses them again: the hotkey stays held.
    if (state.effects->is_own_key_event(event)) return;
    // A paste's own modifier presses and releases must not start, stop or cancel anything.
    if (is_injector_key(event.key) && state.effects->is_injecting()) return;
    // The main key is checked first, so a main key set to Escape starts and stops rather than
    // cancels; resolve_hotkey_config keeps the correction key distinct from it.
    if (event.key == state.main_key) on_main_key(state, event.kind);
    else if (state.correction_key && event.key == *state.correction_key) on_correction_key(state, event.kind);
    else if (event.key == Key::named(NamedKey::Escape)) on_escape(state, event.kind);
}

void emit_cue(AppHandle& app, SharedSettings const& settings, std::string_view cue) {
    // sound_feedback is read from the shared settings at each cue, so a change applies to the next
    // cue.
    if (!settings.copy_field(&Settings::sound_feedback)) return;
    audio::play_cue(cue);
    app.emit("cue", cue);
}

void emit_recording_changed(AppHandle& app, bool recording) {
    app.emit("recording-changed", recording);
}

HotkeyConfig resolve_hotkey_config(std::string const& hotkey, std::string const& mode,
    std::string const& correction_hotkey) {
    HotkeyConfig config;
    config.hotkey = hotkey;
    // Any mode text other than "toggle" gives hold mode.
    config.hold_mode = mode != "toggle";
    config.main_key = parse_hotkey(hotkey);
    if (!utf8::trim(correction_hotkey).empty()) {
        auto const key = parse_hotkey(correction_hotkey);
        // A blank correction setting, or one naming the main key, leaves no correction key; since
        // any unknown name parses as right Alt, an unknown name gives none when right Alt is the
        // main key.
        if (key != config.main_key) config.correction_key = key;
    }
    return config;
}

std::string start_line(HotkeyConfig const& config) {
    return "[hotkey] 監視開始: key=" + config.hotkey + " target=" + key_label(config.main_key) +
        " mode=" + (config.hold_mode ? "hold(長押し)" : "toggle") +
        " 訂正キー=" + (config.correction_key ? key_label(*config.correction_key) : "None");
}

namespace {

// set_show_hud_hook writes the hook while show_hud_on_main reads it.
std::mutex g_hud_mutex;
std::function<void()> g_show_hud;

}

void set_show_hud_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hud_mutex);
    g_show_hud = std::move(hook);
}

void show_hud_on_main() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hud_mutex);
        // The hook is copied under the lock and called outside it, so a hook that itself calls
        // set_show_hud_hook does not deadlock and a slow hook does not block setting.
        hook = g_show_hud;
    }
    if (hook) hook();
}

}
