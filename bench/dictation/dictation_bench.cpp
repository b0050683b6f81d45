// Two latencies of the real dictation road with the stand-in engine, each the median of
// several runs:
//   key release -> engine start, for a 30-second recording at 44.1 kHz (budget 20 ms);
//   engine exit -> text in the target window, beyond the injector's own time from its
//   call to the paste arriving (budget 15 ms).
#include "rig/dictation_rig.h"

#include "audio/recorder/recorder.h"
#include "inject/inject.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

using namespace nolu;
using namespace nolu::test;

namespace {

constexpr unsigned RIGHT_ALT = 108;
constexpr int RUNS = 7;
constexpr double RECORDING_SECONDS = 30.0;

std::int64_t now_ns() {
    timespec time {};
    clock_gettime(CLOCK_REALTIME, &time);
    return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

double median_ms(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2] / 1e6;
}

// Polls the target window's log closely, so the arrival time is known to a fraction of a ms.
std::int64_t wait_for_paste(TargetWindow const& target, std::size_t count) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (target.pastes().size() >= count) return now_ns();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    throw std::runtime_error("the paste did not arrive");
}

}

int main() {
    try {
        auto options = DictationRig::defaults();
        options.listener = true;
        DictationRig rig(options);
        rig.state().recorder->sample_rate.store(44100);  // resampled like a real device's recording
        rig.engine().set_transcript("ベンチマークの文です");
        KeyPresser keys;

        std::vector<std::int64_t> release_to_start, exit_to_text, inject_to_text;
        for (int run = 1; run <= RUNS; ++run) {
            keys.press(RIGHT_ALT);
            if (!rig.events().wait_for("recording-changed", 2 * run - 1)) throw std::runtime_error("no start");
            rig.record_tone(RECORDING_SECONDS);
            auto const released = now_ns();
            keys.release(RIGHT_ALT);
            auto const arrived = wait_for_paste(rig.target(), std::size_t(run));
            if (!rig.events().wait_for("history-changed", std::size_t(run))) throw std::runtime_error("no history row");
            release_to_start.push_back(rig.engine().started_at(std::size_t(run)) - released);
            exit_to_text.push_back(arrived - rig.engine().exited_at(std::size_t(run)));
        }
        // The injector alone on the same window: from its call to the paste arriving.
        for (int run = 1; run <= RUNS; ++run) {
            auto const called = now_ns();
            std::thread injection([] { (void)inject::inject_x11("ベンチマークの文です", true, false); });
            auto const arrived = wait_for_paste(rig.target(), std::size_t(RUNS + run));
            injection.join();
            inject_to_text.push_back(arrived - called);
        }

        // Where the time before the engine goes: the window-class lookup at the stop and the
        // WAV save on the dictation thread.
        std::vector<std::int64_t> class_lookup, wav_save;
        for (int run = 1; run <= RUNS; ++run) {
            auto const before_lookup = now_ns();
            (void)inject::active_window_class();
            class_lookup.push_back(now_ns() - before_lookup);
            rig.record_tone(RECORDING_SECONDS);
            auto const before_save = now_ns();
            (void)audio::stop_and_save(*rig.state().recorder);
            wav_save.push_back(now_ns() - before_save);
        }

        double const start_ms = median_ms(release_to_start);
        double const exit_ms = median_ms(exit_to_text);
        double const inject_ms = median_ms(inject_to_text);
        std::printf("key release -> engine start (30 s at 44.1 kHz): %.2f ms (budget 20 ms)%s\n", start_ms,
            start_ms < 20 ? "" : "  OVER BUDGET");
        std::printf("  of which: window-class lookup %.2f ms, WAV save %.2f ms\n", median_ms(class_lookup),
            median_ms(wav_save));
        std::printf("engine exit -> text in the window: %.2f ms; the injector alone: %.2f ms\n", exit_ms, inject_ms);
        std::printf("engine exit -> text, beyond the injector: %.2f ms (budget 15 ms)%s\n", exit_ms - inject_ms,
            exit_ms - inject_ms < 15 ? "" : "  OVER BUDGET");
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "dictation_bench: %s\n", e.what());
        return 1;
    }
}
