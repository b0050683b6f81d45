/*
 * Sets up a private PulseAudio daemon for one test. The constructor writes a HOME, a runtime
 * folder, client and ALSA configuration and a startup script into a temporary folder, points the
 * environment at them through ScopedEnv, and then starts the daemon. start() launches pulseaudio
 * as a Service and polls `pactl info` until the server answers; kill() and the destructor end it.
 * Speech is rendered with espeak-ng and played into the null sink with paplay, both run through
 * run_or_throw.
 */
#include "pulse.h"

#include "core/process.h"

#include <csignal>
#include <stdexcept>

namespace nolu::test {
namespace {

// Turns both ways a helper tool can fail into one exception that names the tool. Either it could
// not be started, or it ended unsuccessfully, in which case the message gives how it ended and its
// stderr.
void run_or_throw(std::string const& what, process::Command const& command) {
    auto outcome = process::run(command);
    if (outcome.failure) throw std::runtime_error(what + ": " + outcome.failure->message);
    if (!outcome.finished->success())
        throw std::runtime_error(what + ": " + process::describe_end(*outcome.finished) + ": "
            + outcome.finished->error_output);
}

process::Command command(std::string program, std::vector<std::string> args) {
    process::Command result;
    result.program = std::move(program);
    result.args = std::move(args);
    return result;
}

}

void write_asoundrc(fs::path const& home, std::string const& pcm_body) {
    // Replaces the whole asoundrc that the constructor wrote, including its ctl section, so only
    // this pcm default remains.
    write_file(home / ".asoundrc", "pcm.!default {\n" + pcm_body + "\n}\n");
}

PulseAudio::PulseAudio() : m_home(m_dir / "home"), m_runtime(m_dir / "runtime") {
    fs::create_directories(m_home / ".config" / "pulse");
    fs::create_directories(m_runtime);
    // fs::permissions with its default options replaces the whole mode, leaving the runtime folder
    // to its owner alone.
    fs::permissions(m_runtime, fs::perms::owner_all);
    // No client may start a daemon of its own behind the test's back.
    write_file(m_home / ".config" / "pulse" / "client.conf", "autospawn = no\n");
    write_file(m_home / ".asoundrc", "pcm.!default {\n  type pulse\n}\nctl.!default {\n  type pulse\n}\n");
    // The script loads only the native socket protocol and one null sink. SOURCE is that sink's
    // monitor, so whatever is played into SINK comes out of the default source.
    write_file(m_dir / "daemon.pa",
        "load-module module-native-protocol-unix\n"
        "load-module module-null-sink sink_name=" + std::string(SINK) + "\n"
        "set-default-sink " + SINK + "\n"
        "set-default-source " + SOURCE + "\n");

    m_env.set("HOME", m_home.string());
    m_env.set("XDG_CONFIG_HOME", (m_home / ".config").string());
    m_env.set("XDG_RUNTIME_DIR", m_runtime.string());
    // These are cleared so that values inherited from the caller cannot redirect clients. m_env's
    // destructor restores them when the fixture goes.
    m_env.unset("PULSE_RUNTIME_PATH");
    m_env.unset("PULSE_COOKIE");
    // This must match the socket the daemon opens beneath the runtime folder set above.
    m_env.set("PULSE_SERVER", "unix:" + (m_runtime / "pulse" / "native").string());
    m_env.unset("PULSE_SINK");
    m_env.unset("PULSE_SOURCE");

    start();
}

void PulseAudio::start() {
    // The daemon runs in the foreground so the Service holds its pid and can stop it. Its log is
    // shown if startup fails. Because this assigns m_daemon, calling start() while a daemon runs
    // first stops that one through Service's move assignment.
    m_daemon = Service::start({ "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                  "--realtime=no", "--high-priority=no", "--log-target=stderr",
                                  "-F", (m_dir / "daemon.pa").string() },
        {}, m_dir / "pulseaudio.log");
    auto info = command("pactl", { "info" });
    info.output = process::Output::Discard;
    info.error_output = process::Output::Discard;
    // Polls every 50 ms for up to 15 s; pactl's own output is discarded.
    bool const up = wait_until([&] {
        auto outcome = process::run(info);
        return outcome.finished && outcome.finished->success();
    }, std::chrono::seconds(15), std::chrono::milliseconds(50));
    if (!up) throw std::runtime_error("pulseaudio did not start: " + read_file(m_dir / "pulseaudio.log"));
}

void PulseAudio::kill() {
    // SIGKILL goes only to the daemon's pid. stop() then reaps it and kills whatever remains in
    // its process group.
    if (m_daemon.running()) ::kill(m_daemon.pid(), SIGKILL);
    m_daemon.stop();
}

PulseAudio::~PulseAudio() { m_daemon.stop(); }

fs::path PulseAudio::render_speech(std::string const& text, std::string const& name) const {
    // A second call with the same name overwrites the earlier file.
    fs::path const wav = m_dir.path() / name;
    run_or_throw("espeak-ng", command("espeak-ng", { "-w", wav.string(), text }));
    return wav;
}

void PulseAudio::play(fs::path const& wav) const {
    run_or_throw("paplay", command("paplay", { "--device=" + std::string(SINK), wav.string() }));
}

void PulseAudio::play_speech(std::string const& text) const { play(render_speech(text)); }

}
