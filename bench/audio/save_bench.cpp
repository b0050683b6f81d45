// stop_and_save of 60 s of 48 kHz audio: take, resample to 16 kHz, write. Target < 10 ms.
#include "audio/recorder/recorder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

// mkdtemp replaces the XXXXXX in the pattern with a fresh directory name. TMPDIR then points
// there, so files this process writes under the temporary directory land inside it and go away
// with the remove_all at the end.
void BM_StopAndSave60SecondsAt48k(benchmark::State& bench) {
    char pattern[] = "/tmp/nolu-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        bench.SkipWithError("mkdtemp failed");
        return;
    }
    ::setenv("TMPDIR", pattern, 1);
    nolu::audio::RecorderState state;
    state.sample_rate = 48000;
    // Sixty seconds at 48000 Hz gives 2,880,000 mono samples.
    std::vector<float> recording(60 * 48000);
    for (std::size_t i = 0; i < recording.size(); ++i)
        recording[i] = 0.5f * std::sin(static_cast<float>(i) * 0.0577f);

    for (auto _ : bench) {
        // The recording is copied back in before each call, with the copy left out of the timing,
        // so every iteration saves the full 60 s again.
        bench.PauseTiming();
        state.samples = recording;
        bench.ResumeTiming();
        auto saved = nolu::audio::stop_and_save(state);
        if (!saved) bench.SkipWithError("save failed");
        benchmark::DoNotOptimize(saved);
    }
    bench.counters["target_ms"] = 10;
    std::filesystem::remove_all(pattern);
}
// Real time is reported because the save includes writing a file.
BENCHMARK(BM_StopAndSave60SecondsAt48k)->Unit(benchmark::kMillisecond)->UseRealTime();

}

BENCHMARK_MAIN();
