// inject_x11 of a 200-character Japanese text into the tests' target window on a private
// X server: the time from the call until the window has the text, and how much of it is
// spent beyond the fixed pauses (30 ms settle, then 7 key events 12 ms apart: four
// modifier releases, the modifier press, the "v" click and the modifier release).
#include "inject/inject.h"
#include "support/target_window.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double FIXED_PAUSES_MS = 30.0 + 7 * 12.0;

std::string japanese_text() {
    std::string const piece = "今日は音声入力の速さを測ります。";  // 16 characters
    std::string text;
    for (int i = 0; i < 12; ++i) text += piece;
    return text + "最後の八文字です";                    // 200 characters in all
}

void inject_japanese(benchmark::State& state) {
    static auto server = std::make_unique<nolu::test::XServer>();
    static auto window = std::make_unique<nolu::test::TargetWindow>();
    std::string const text = japanese_text();
    double total_ms = 0;
    for (auto _ : state) {
        std::size_t const before = window->pastes().size();
        auto const started = Clock::now();
        auto result = nolu::inject::inject_x11(text, false, false);
        bool const arrived = nolu::test::wait_until([&] { return window->pastes().size() > before; },
            std::chrono::seconds(5), std::chrono::milliseconds(0));
        double const ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (!result || !arrived || window->pastes().back().text != text) {
            state.SkipWithError("the text did not arrive");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        total_ms += ms;
    }
    if (state.iterations() > 0) {
        double const mean_ms = total_ms / static_cast<double>(state.iterations());
        state.counters["fixed_ms"] = FIXED_PAUSES_MS;
        state.counters["overhead_ms"] = mean_ms - FIXED_PAUSES_MS;
    }
}
BENCHMARK(inject_japanese)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}

BENCHMARK_MAIN();
