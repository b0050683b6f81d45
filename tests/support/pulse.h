#pragma once
// A private PulseAudio daemon whose null sink serves as the microphone: the sink's
// monitor is the default source, and ALSA "default" is routed to PulseAudio by an
// asoundrc in a temporary HOME. HOME, XDG_RUNTIME_DIR and PULSE_SERVER point at it
// while it lives; the daemon is stopped at destruction.
//
// ALSA reads its configuration once per process, so make the fixture before the
// test's first ALSA call.
#include "support.h"

#include <string>

namespace nolu::test {

class PulseAudio {
public:
    static constexpr char SINK[] = "nolu_mic";
    static constexpr char SOURCE[] = "nolu_mic.monitor";

    PulseAudio();
    ~PulseAudio();
    PulseAudio(PulseAudio const&) = delete;
    PulseAudio& operator=(PulseAudio const&) = delete;

    fs::path const& home() const { return m_home; }
    fs::path const& dir() const { return m_dir.path(); }
    // Renders `text` with espeak-ng into a WAV file under dir() and returns its path.
    fs::path render_speech(std::string const& text, std::string const& name = "speech.wav") const;
    // Plays a WAV file into the sink; returns when paplay has played it all.
    void play(fs::path const& wav) const;
    // Both in one: the speech is heard on the default source.
    void play_speech(std::string const& text) const;
    // The daemon ends at once, as by a crash (SIGKILL), and is reaped.
    void kill();
    // Starts the daemon (again) and returns once it answers.
    void start();

private:
    TempDir m_dir;
    fs::path m_home;
    fs::path m_runtime;
    ScopedEnv m_env;
    Service m_daemon;
};

// Writes an asoundrc for `home` whose "default" is `pcm_body` (the text inside the braces).
void write_asoundrc(fs::path const& home, std::string const& pcm_body);

}
