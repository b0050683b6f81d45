// A 10-minute recording of 48 kHz stereo fed through the data callback in 100 ms buffers,
// as the capture thread delivers it. At 1, 5 and 10 minutes it prints the callback's CPU
// per minute of audio and its slowest buffer so far: the CPU per minute should not grow
// with the length, and the slowest buffer should stay far below the 500 ms that the
// capture buffer holds.
//
//   audio_long_recording_bench [minutes]      (default 10)
#include "audio/recorder/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

constexpr std::uint32_t RATE = 48000;
constexpr std::uint16_t CHANNELS = 2;
constexpr std::size_t FRAMES_PER_BUFFER = RATE / 10;
constexpr std::size_t BUFFERS_PER_MINUTE = 600;

double thread_cpu_seconds() {
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Minute {
    double cpu_seconds = 0;
    double slowest_ms = 0;
};

}

int main(int argc, char** argv) {
    int const minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::vector<float> buffer(FRAMES_PER_BUFFER * CHANNELS);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.5f * std::sin(static_cast<float>(i / CHANNELS) * 0.0577f);

    nolu::audio::RecorderState state;
    state.sample_rate = RATE;
    nolu::audio::start_recording(state);
    std::vector<Minute> log(static_cast<std::size_t>(minutes));
    for (auto& minute : log) {
        double const cpu_before = thread_cpu_seconds();
        for (std::size_t b = 0; b < BUFFERS_PER_MINUTE; ++b) {
            auto const started = std::chrono::steady_clock::now();
            nolu::audio::on_input_f32(state, CHANNELS, buffer);
            std::chrono::duration<double, std::milli> const took = std::chrono::steady_clock::now() - started;
            minute.slowest_ms = std::max(minute.slowest_ms, took.count());
        }
        minute.cpu_seconds = thread_cpu_seconds() - cpu_before;
    }
    if (state.samples.size() != static_cast<std::size_t>(minutes) * BUFFERS_PER_MINUTE * FRAMES_PER_BUFFER) {
        std::fprintf(stderr, "the recording lost samples\n");
        return 1;
    }

    std::printf("%s", fmt::format("{}-minute recording, 48 kHz stereo, 100 ms buffers\n", minutes).c_str());
    std::printf("%-8s %26s %18s %26s\n", "length", "CPU per minute, mean (ms)", "CPU of minute (ms)",
        "slowest buffer so far (ms)");
    double total_cpu = 0, slowest = 0;
    double first_mean = 0, first_slowest = 0, mean = 0;
    for (int minute = 1; minute <= minutes; ++minute) {
        Minute const& m = log[static_cast<std::size_t>(minute - 1)];
        total_cpu += m.cpu_seconds;
        slowest = std::max(slowest, m.slowest_ms);
        mean = total_cpu / minute;
        if (minute == 1) first_mean = mean, first_slowest = slowest;
        if (minute == 1 || minute == 5 || minute == 10 || minute == minutes)
            std::printf("%s", fmt::format("{:<8} {:>26.2f} {:>18.2f} {:>26.3f}\n", fmt::format("{} min", minute),
                mean * 1e3, m.cpu_seconds * 1e3, slowest).c_str());
    }
    std::printf("%s", fmt::format("{} min / 1 min: CPU per minute {:.2f}, slowest buffer {:.2f}; "
        "the capture buffer holds 500 ms\n", minutes, mean / first_mean, slowest / first_slowest).c_str());
    return 0;
}
