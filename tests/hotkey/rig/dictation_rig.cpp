/*
 * Supports end-to-end dictation tests under X11. StandInEngine writes a bash whisper-cli into the
 * data directory that checks its arguments, numbers each run, keeps its input wav and start and
 * exit stamps in a temporary state directory, then prints the set transcript or fails with the set
 * error. KeyPresser sends XTest key events to the display. DictationRig sets up the environment,
 * engine, model file, display, target window, app state, capture thread and listener thread in
 * that order, and its destructor stops the listener.
 */
#include "dictation_rig.h"

#include "audio/recorder/recorder.h"
#include "config/config.h"
#include "core/thread.h"
#include "storage/history.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <stdexcept>

namespace nolu::test {

namespace {

// Wraps text in single quotes and turns each quote into '\'', so a'b becomes 'a'\''b' and the path
// survives inside the script.
std::string shell_quote(std::string const& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// "seconds.microseconds" as bash prints $EPOCHREALTIME, in nanoseconds.
std::int64_t read_stamp(fs::path const& file) {
    // Returns 0 when the stamp file is empty or has no dot; "12.345678" gives 12 * 10^9 + 345678 *
    // 1000 = 12345678000 ns, with at most six fraction digits read.
    auto const text = read_file(file);
    auto const dot = text.find('.');
    if (text.empty() || dot == std::string::npos) return 0;
    return std::stoll(text.substr(0, dot)) * 1'000'000'000 + std::stoll(text.substr(dot + 1, 6)) * 1000;
}

}

// The script exits 2 on any argument out of its expected place, bumps the count file so runs are
// numbered from 1, copies the input wav, and with a fail file present prints it to stderr and
// exits 1 after still writing the exit stamp.
StandInEngine::StandInEngine(fs::path const& data_dir) {
    fs::create_directories(data_dir / "bin");
    auto const state = shell_quote(m_state.path().string());
    // bash for $EPOCHREALTIME: the stamps cost no extra process.
    write_script(data_dir / "bin" / "whisper-cli",
        "#!/bin/bash\n"
        "t0=$EPOCHREALTIME\n"
        "state=" + state + "\n"
        "if [ \"$1\" != -m ] || [ \"$3\" != -f ] || [ ! -f \"$4\" ] || [ \"$5\" != -nt ] || [ \"$6\" != -np ] ||\n"
        "   [ \"$7\" != -t ] || [ \"$9\" != -bs ] || [ \"${10}\" != 1 ]; then\n"
        "  echo \"bad arguments: $*\" >&2; exit 2\n"
        "fi\n"
        "{ read -r n < \"$state/count\"; } 2>/dev/null || n=0\n"
        "n=$(( n + 1 ))\n"
        "echo \"$n\" > \"$state/count\"\n"
        "echo \"$t0\" > \"$state/start-$n\"\n"
        "cp \"$4\" \"$state/run-$n.wav\"\n"
        "if [ -f \"$state/fail\" ]; then\n"
        "  cat \"$state/fail\" >&2; echo \"$EPOCHREALTIME\" > \"$state/exit-$n\"; exit 1\n"
        "fi\n"
        "cat \"$state/transcript\"\n"
        "echo \"$EPOCHREALTIME\" > \"$state/exit-$n\"\n");
    // Starts empty so the script's cat has a file to read before any set_transcript.
    write_file(m_state / "transcript", "");
}

void StandInEngine::set_transcript(std::string const& text) {
    // Removing the fail file ends a failure set by fail_with, which otherwise holds for every
    // later run.
    fs::remove(m_state / "fail");
    write_file(m_state / "transcript", text + "\n");
}

void StandInEngine::fail_with(std::string const& error_text) { write_file(m_state / "fail", error_text); }

std::size_t StandInEngine::runs() const {
    // No count file means the script has not run yet.
    if (!fs::exists(m_state / "count")) return 0;
    return std::stoul(read_file(m_state / "count"));
}

// Runs are numbered from 1, matching the script's counter.
fs::path StandInEngine::wav_of_run(std::size_t run) const { return m_state / ("run-" + std::to_string(run) + ".wav"); }

std::int64_t StandInEngine::started_at(std::size_t run) const {
    return read_stamp(m_state / ("start-" + std::to_string(run)));
}

std::int64_t StandInEngine::exited_at(std::size_t run) const {
    return read_stamp(m_state / ("exit-" + std::to_string(run)));
}

// Skips a 44-byte header and reads little-endian 16-bit pairs; a trailing odd byte is dropped.
std::vector<std::int16_t> wav_samples(fs::path const& wav) {
    auto const bytes = read_file(wav);
    std::vector<std::int16_t> samples;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
            (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    return samples;
}

double rms(std::vector<std::int16_t> const& samples) {
    // An empty sample list gives 0 rather than dividing by zero.
    if (samples.empty()) return 0;
    double sum = 0;
    for (auto sample : samples) sum += double(sample) * sample;
    return std::sqrt(sum / samples.size());
}

KeyPresser::KeyPresser() : m_display(XOpenDisplay(nullptr)) {
    if (!m_display) throw std::runtime_error("no X display for key presses");
}

KeyPresser::~KeyPresser() { XCloseDisplay(static_cast<Display*>(m_display)); }

void KeyPresser::press(unsigned x_code) {
    // XSync makes the server handle the event before the call returns.
    XTestFakeKeyEvent(static_cast<Display*>(m_display), x_code, True, CurrentTime);
    XSync(static_cast<Display*>(m_display), False);
}

void KeyPresser::release(unsigned x_code) {
    XTestFakeKeyEvent(static_cast<Display*>(m_display), x_code, False, CurrentTime);
    XSync(static_cast<Display*>(m_display), False);
}

void KeyPresser::tap(unsigned x_code) {
    press(x_code);
    release(x_code);
}

DictationRig::Options DictationRig::defaults() {
    Options options;
    options.settings = config::default_settings();
    return options;
}

DictationRig::DictationRig(Options options) {
    // Called first, as Xlib requires before other Xlib calls when threads share it, and the
    // listener runs on its own thread.
    XInitThreads();
    if (options.microphone) {
        m_pulse.emplace();
    } else {
        // Without a microphone, HOME points to a temporary directory.
        m_home.emplace();
        m_env.set("HOME", m_home->path().string());
    }
    m_env.unset("USERPROFILE");
    m_env.set("TMPDIR", m_tmp.path().string());
    // Clearing WAYLAND_DISPLAY and setting XDG_SESSION_TYPE present an X11 session in the
    // environment.
    m_env.unset("WAYLAND_DISPLAY");
    m_env.set("XDG_SESSION_TYPE", "x11");
    if (!options.display) m_env.unset("DISPLAY");

    // Read only after the environment is set up.
    m_data_dir = config::config_dir();
    m_engine = std::make_unique<StandInEngine>(m_data_dir);
    fs::create_directories(m_data_dir / "models");
    // A model file named from settings.model, so the model path exists.
    write_file(m_data_dir / "models" / ("ggml-" + options.settings.model + ".bin"), "model");
    // Saving the settings clears the keyring entry: keep the desktop's keyring out of it.
    write_script(m_tools / "secret-tool", "#!/bin/sh\nexit 0\n");
    // The tools directory goes first on PATH, so the secret-tool script is found before any other.
    m_env.prepend_path(m_tools.path());

    if (options.history) storage::open_history_db();
    if (options.display) {
        m_x.emplace();
        if (options.clipboard_manager) m_clipboard_manager.emplace();
        // On a loaded machine openbox now and then leaves a fresh window unfocused; a
        // second window gets the focus.
        for (int attempt = 1; !m_target; ++attempt) {
            try {
                m_target.emplace(TargetWindow::Options { .read_delay = options.target_read_delay });
            } catch (std::runtime_error const&) {
                if (attempt == 3) throw;
            }
        }
    }
    m_state = make_app_state(options.settings, std::make_shared<audio::RecorderState>());
    if (options.microphone) {
        if (!audio::start_audio_thread(m_state.recorder))
            throw std::runtime_error("the capture thread did not start");
        // Waits until read_device_name no longer returns the text it gives before the device is
        // known.
        bool const opened = wait_until([&] { return audio::read_device_name(*m_state.recorder) != "（未取得）"; });
        if (!opened) throw std::runtime_error("the capture device did not open");
    }
    if (options.listener) {
        // The listener gets m_control, so the rig can wait for it to listen and later ask it to
        // stop.
        m_listener = std::thread([this] {
            set_current_thread_name("nolu-hotkey");
            hotkey::hotkey_listener(m_app, m_state, &m_control);
        });
        if (!m_control.wait_listening(std::chrono::seconds(10))) throw std::runtime_error("the key listener did not start");
    }
}

DictationRig::~DictationRig() {
    // Only a started listener is asked to stop and then joined.
    if (m_listener.joinable()) {
        m_control.request_stop();
        m_listener.join();
    }
}

// Replaces the recorder's samples, under its mutex, with a 440 Hz sine at amplitude 0.5; 0.5 s at
// 16000 Hz gives 8000 samples.
void DictationRig::record_tone(double seconds) {
    auto& recorder = *m_state.recorder;
    auto const rate = recorder.sample_rate.load();
    std::lock_guard lock(recorder.samples_mutex);
    recorder.samples.clear();
    auto const count = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < count; ++i)
        recorder.samples.push_back(0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * double(i) / rate)));
}

hotkey::DictationJob DictationRig::dictation_job(std::string target_app) const {
    // The job is built from a fresh copy of the current settings and the rig's shared recorder and
    // last text.
    return hotkey::DictationJob { m_app, m_state.settings->copy(), std::move(target_app), m_state.recorder, m_state.last_text };
}

hotkey::CorrectionJob DictationRig::correction_job() const {
    return hotkey::CorrectionJob { m_app, m_state.settings->copy(), m_state.recorder, m_state.settings, m_state.last_text, {} };
}

// Lines use the same "name payload" form as the key handler tests' log.
std::vector<std::string> DictationRig::event_lines() const {
    std::vector<std::string> lines;
    for (auto const& event : m_app->events()) lines.push_back(event.name + " " + event.payload_json);
    return lines;
}

}
