#pragma once
// The global hotkey and what follows a recording: the listener on "nolu-hotkey", the key
// handler, the dictation, correction and discard threads, and the text clean-up.
#include "config/settings.h"
#include "core/app_handle.h"
#include "state/app_state.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::hotkey {

// --- Keys ---

enum class NamedKey : std::uint8_t {
    None,  // an unnamed key, known by its X key code
    AltLeft, AltRight, ControlLeft, ControlRight, ShiftLeft, ShiftRight, MetaLeft, MetaRight, CapsLock,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Escape,
};

// A physical key as the X server reports it.
struct Key {
    NamedKey name = NamedKey::None;
    unsigned x_code = 0;  // only for an unnamed key; 0 for a named one
    static Key named(NamedKey key) { return { key, 0 }; }
    static Key unnamed(unsigned x_code) { return { NamedKey::None, x_code }; }
    bool operator==(Key const&) const = default;
};

// A setting's key name, compared exactly; any other text means right Alt.
Key parse_hotkey(std::string_view name);
// The key's name in the listener's start-up line ("AltGr" for right Alt).
std::string key_label(Key key);
// The key of an X key code (evdev numbering: right Alt 108, Escape 9, …).
Key key_from_x_code(unsigned x_code);
// The X key code of a named key.
unsigned x_code_of(NamedKey key);
// The keys a paste or a typing tool may press itself (the left modifiers): while it types,
// their events are not the user's.
bool is_injector_key(Key key);

// One event of the key hook.
struct KeyEvent {
    enum class Kind { Press, Release, Other };  // Other: pointer buttons and motion
    Kind kind = Kind::Other;
    Key key;
};

// --- Order of the dictations ---

struct TurnQueue;

// A dictation's place in the order of the stops, move-only. It ends when destroyed, so a
// dictation that stops early never holds up the later ones.
class Turn {
public:
    Turn() = default;  // in no order: waits for nothing
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();
    Turn(Turn const&) = delete;
    Turn& operator=(Turn const&) = delete;
    // Blocks until every turn taken before this one has ended.
    void wait() const;

private:
    friend class DictationOrder;
    void end();
    Turn(std::shared_ptr<TurnQueue> queue, std::uint64_t number) : m_queue(std::move(queue)), m_number(number) {}
    std::shared_ptr<TurnQueue> m_queue;
    std::uint64_t m_number = 0;
};

// Hands out turns in the order they are taken, one at each stop of a main or a correction
// recording.
class DictationOrder {
public:
    DictationOrder();
    Turn take();

private:
    std::shared_ptr<TurnQueue> m_queue;
};

// --- Jobs of the worker threads ---

// One stopped main recording, owned by "nolu-pipeline".
struct DictationJob {
    std::shared_ptr<AppHandle> app;
    Settings settings;        // copied under the settings lock at the stop
    std::string target_app;   // class of the focused window at the stop; "" on Wayland
    std::shared_ptr<audio::RecorderState> recorder;
    std::shared_ptr<SharedText> last_text;
    // The microphone was lost during the recording: what it heard before is dictated, and the
    // last status says it is gone.
    bool capture_lost = false;
    // Typing, the last text and the history row wait for the dictations stopped before.
    Turn turn {};
};

// One stopped correction recording, owned by "nolu-correction".
struct CorrectionJob {
    std::shared_ptr<AppHandle> app;
    Settings settings;  // copied under the settings lock at the stop
    std::shared_ptr<audio::RecorderState> recorder;
    std::shared_ptr<SharedSettings> shared_settings;  // the learned rule goes here
    std::shared_ptr<SharedText> last_text;
    // The rule and the typing wait for the dictations stopped before, so the last text is theirs.
    Turn turn {};
};

// Body of "nolu-pipeline": WAV, engine, clean-up, AI, typing, last text, history.
void run_dictation(DictationJob job);
// Body of "nolu-correction": WAV, engine, rule, settings saved, last text typed again.
void run_correction(CorrectionJob job);

// --- Key handler ---

// Everything the key handler does beyond its own two flags and the events. The listener
// uses the real one; tests record the calls.
class KeyEffects {
public:
    virtual ~KeyEffects() = default;
    virtual void start_recording() = 0;  // samples emptied, then RecorderState.recording set
    virtual void stop_recording() = 0;   // RecorderState.recording cleared
    virtual void show_hud() = 0;
    virtual bool is_wayland() = 0;
    virtual std::string active_window_class() = 0;
    virtual void record_event(std::string_view line) = 0;
    virtual void print(std::string_view line) = 0;  // one line on standard output
    // Each starts a detached thread with the job; a thread that cannot start drops it.
    virtual void start_dictation(DictationJob job) = 0;
    virtual void start_correction(CorrectionJob job) = 0;
    virtual void start_discard() = 0;
    // True while our own paste or Enter is being typed.
    virtual bool is_injecting() = 0;
    // True for a paste's own lift or press again of a key the user holds (taken once).
    virtual bool is_own_key_event(KeyEvent const& event) = 0;
    // True when the microphone delivers; without it, the recorder tries it at once and this
    // waits a moment for that.
    virtual bool has_capture() = 0;
    // True when the current recording holds samples.
    virtual bool has_recorded_audio() = 0;
};

// The key handler's state, built once by the listener.
struct HotkeyState {
    std::shared_ptr<AppHandle> app;
    Key main_key;
    std::optional<Key> correction_key;
    std::atomic<bool> recording { false };
    std::atomic<bool> correction_recording { false };
    std::shared_ptr<audio::RecorderState> recorder;
    std::shared_ptr<SharedSettings> settings;
    std::shared_ptr<SharedText> last_text;
    bool hold_mode = true;
    KeyEffects* effects = nullptr;  // borrowed; outlives the state
};

// The key settings as the listener reads them once at its start.
struct HotkeyConfig {
    std::string hotkey;
    bool hold_mode = true;
    Key main_key;
    std::optional<Key> correction_key;
};
HotkeyConfig resolve_hotkey_config(std::string const& hotkey, std::string const& mode,
    std::string const& correction_hotkey);
// "[hotkey] 監視開始: key=… target=… mode=… 訂正キー=…"
std::string start_line(HotkeyConfig const& config);

// Called on "nolu-hotkey" for every event the hook reports, one at a time.
void on_key_event(HotkeyState& state, KeyEvent const& event);

// Plays `cue` ("start", "stop", "cancel") and sends it as "cue", only while sound_feedback is on.
void emit_cue(AppHandle& app, SharedSettings const& settings, std::string_view cue);
void emit_recording_changed(AppHandle& app, bool recording);

// The shell's show_hud_on_main, set once at start; until then showing the HUD does nothing.
void set_show_hud_hook(std::function<void()> hook);
void show_hud_on_main();

// --- Listener ---

// Watches and ends a listen from another thread (tests; the program listens for ever).
class ListenControl {
public:
    ListenControl();
    ~ListenControl();
    ListenControl(ListenControl const&) = delete;
    ListenControl& operator=(ListenControl const&) = delete;
    void request_stop();
    // True once the X server records key events for the listener.
    bool wait_listening(std::chrono::milliseconds timeout) const;
    void mark_listening();
    int stop_fd() const { return m_stop_fd; }

private:
    int m_stop_fd = -1;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_listening = false;
};

// Body of "nolu-hotkey": reads the key settings once, prints the start line, then calls
// on_key_event for every key event of the X display. Returns only when the hook fails
// (after a line on standard error) or `control` asks it to stop. Needs XInitThreads at start-up.
void hotkey_listener(std::shared_ptr<AppHandle> app, AppState const& state, ListenControl* control = nullptr);

// --- Clean-up ---

// The enabled rules with a non-empty `from`, in order, each replacing every occurrence.
std::string apply_replacements(std::string_view text, std::vector<Replacement> const& rules);
// Every trimmed filler removed, blanks (U+0020, U+3000) collapsed to one U+0020, trimmed.
std::string remove_fillers(std::string_view text, std::vector<std::string> const& fillers);

// --- Spoken corrections ---

struct CorrectionRule {
    std::string from;
    std::string to;
    bool operator==(CorrectionRule const&) const = default;
};
// "X を Y に", "X じゃなくて Y" or "X は Y"; nothing when the sentence is rejected.
std::optional<CorrectionRule> parse_correction(std::string_view sentence);
// Both sides trimmed; nothing when either is empty or both are equal.
std::optional<CorrectionRule> make_correction_rule(std::string_view from, std::string_view to);
// Trimmed, every leading "って" removed, trimmed again.
std::string strip_tte(std::string_view text);

}
