#pragma once
// The dictation road wired from its real pieces without windows: a data directory with a
// stand-in whisper-cli, the history database, the recorder, the injectors, an optional X
// server with a target window and an optional PulseAudio microphone, an application
// handle that records events, and optionally the hotkey listener itself.
#include "hotkey/hotkey.h"
#include "state/app_state.h"
#include "support/clipboard_manager.h"
#include "support/pulse.h"
#include "support/support.h"
#include "support/target_window.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nolu::test {

// A stand-in engine in <data>/bin: it checks its arguments, copies the WAV it got to
// run-N.wav, stamps its start and exit, and prints the transcript the test chose (or fails).
class StandInEngine {
public:
    explicit StandInEngine(fs::path const& data_dir);
    void set_transcript(std::string const& text);
    // Exit status 1 with `error_text` on standard error.
    void fail_with(std::string const& error_text);
    std::size_t runs() const;
    fs::path wav_of_run(std::size_t run) const;  // 1-based
    // CLOCK_REALTIME in nanoseconds (microsecond steps) as the script saw it at its start
    // and just before its exit; 0 when there is no such run.
    std::int64_t started_at(std::size_t run) const;
    std::int64_t exited_at(std::size_t run) const;

private:
    TempDir m_state;
};

// The WAV file as its 16-bit samples (after the 44-byte header).
std::vector<std::int16_t> wav_samples(fs::path const& wav);
double rms(std::vector<std::int16_t> const& samples);

// XTest key events with raw key codes, sent on a connection of the calling thread.
class KeyPresser {
public:
    KeyPresser();
    ~KeyPresser();
    KeyPresser(KeyPresser const&) = delete;
    KeyPresser& operator=(KeyPresser const&) = delete;
    void press(unsigned x_code);
    void release(unsigned x_code);
    void tap(unsigned x_code);

private:
    void* m_display = nullptr;
};

class DictationRig {
public:
    struct Options {
        Settings settings;  // the config defaults when not changed
        bool display = true;      // Xvfb, openbox and the target window
        bool microphone = false;  // PulseAudio null sink and the capture thread
        bool listener = false;    // "nolu-hotkey" on the X display
        bool history = true;      // open_history_db
        bool clipboard_manager = false;  // the stand-in, started before the target window
        std::chrono::milliseconds target_read_delay { 0 };  // a target window that reads late
    };
    static Options defaults();
    explicit DictationRig(Options options);
    ~DictationRig();

    fs::path const& data_dir() const { return m_data_dir; }
    StandInEngine& engine() { return *m_engine; }
    RecordingAppHandle& events() { return *m_app; }
    std::shared_ptr<AppHandle> app() const { return m_app; }
    AppState const& state() const { return m_state; }
    TargetWindow& target() { return *m_target; }
    PulseAudio& pulse() { return *m_pulse; }

    // Puts `seconds` of a 440 Hz tone at the device rate into the recorder, as a stopped
    // recording waiting for its worker thread.
    void record_tone(double seconds);
    hotkey::DictationJob dictation_job(std::string target_app = "NoluTarget") const;
    hotkey::CorrectionJob correction_job() const;
    // Every event so far as its name, a blank and its JSON payload, in order.
    std::vector<std::string> event_lines() const;

private:
    std::optional<PulseAudio> m_pulse;
    std::optional<TempDir> m_home;
    TempDir m_tmp;
    TempDir m_tools;
    ScopedEnv m_env;
    fs::path m_data_dir;
    std::unique_ptr<StandInEngine> m_engine;
    std::optional<XServer> m_x;
    std::optional<ClipboardManager> m_clipboard_manager;
    std::optional<TargetWindow> m_target;
    std::shared_ptr<RecordingAppHandle> m_app = std::make_shared<RecordingAppHandle>();
    AppState m_state;
    hotkey::ListenControl m_control;
    std::thread m_listener;
};

}
