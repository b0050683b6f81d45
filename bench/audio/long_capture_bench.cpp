// A long recording through the real capture: a tone played into a PulseAudio null sink
// whose monitor is the microphone. Prints how much of the played tone the recording kept
// (target 1.00: every frame, beyond the fixed stretch that the player loses at the edges of
// any tone) and the CPU the process spent.
//
//   audio_long_capture_bench [seconds]      (default 300)
#include "capture_run.h"

#include "support/pulse.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>

namespace {

constexpr float AMPLITUDE = 0.5f;
constexpr float THRESHOLD = 0.1f;

double cpu_seconds() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto const seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}


struct Take {
    double played = 0;  // frames at the capture rate
    double kept = 0;
    double cpu = 0;
};

// Records while the tone of `seconds` plays and measures the span of it that arrived.
Take record_tone(nolu::test::PulseAudio const& pulse, nolu::audio::RecorderState& state, int seconds) {
    std::vector<float> tone(static_cast<std::size_t>(seconds) * nolu::audio::WAV_RATE);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = AMPLITUDE * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / nolu::audio::WAV_RATE);
    auto const wav = pulse.dir() / "tone.wav";
    if (auto written = nolu::audio::write_wav(wav, tone); !written) {
        std::fprintf(stderr, "tone: %s\n", written.error().message.c_str());
        std::exit(1);
    }
    double const cpu_before = cpu_seconds();
    nolu::audio::start_recording(state);
    pulse.play(wav);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the tail of the tone reaches the source
    state.recording = false;
    Take take;
    take.cpu = cpu_seconds() - cpu_before;
    std::vector<float> samples;
    {
        std::lock_guard lock(state.samples_mutex);
        samples.swap(state.samples);
    }
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) < THRESHOLD) continue;
        if (first == samples.size()) first = i;
        last = i;
    }
    take.played = static_cast<double>(tone.size()) * state.sample_rate.load() / nolu::audio::WAV_RATE;
    take.kept = first < samples.size() ? static_cast<double>(last - first + 1) : 0.0;
    return take;
}

}

int main(int argc, char** argv) {
    int const seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    nolu::test::PulseAudio pulse;
    auto capture = nolu::bench::open_default_capture();
    if (!capture) return 1;
    auto& state = capture->state;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the stream settles before the first recording

    // The player and the sink lose a fixed stretch at the edges of every tone, whatever
    // its length; a 3 s tone measures it.
    Take const edge = record_tone(pulse, *state, 3);
    double const edge_frames = edge.played - edge.kept;
    Take const take = record_tone(pulse, *state, seconds);
    double const rate = state->sample_rate.load();
    std::printf("%s", fmt::format("{} s tone through the null sink at {} Hz: played {:.0f} frames, kept {:.0f} "
        "(kept/played {:.4f}); the edges of any tone lose {:.0f} frames ({:.0f} ms)\n", seconds, rate, take.played,
        take.kept, take.kept / take.played, edge_frames, edge_frames * 1e3 / rate).c_str());
    std::printf("%s", fmt::format("kept/played beyond the edges: {:.4f} (target 1.0000), frames lost {:.0f}\n",
        take.kept / (take.played - edge_frames), take.played - edge_frames - take.kept).c_str());
    std::printf("%s", fmt::format("process CPU during the recording: {:.2f} s ({:.3f} s per minute of audio)\n",
        take.cpu, take.cpu * 60.0 / seconds).c_str());
    return 0;
}
