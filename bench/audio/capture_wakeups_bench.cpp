// Wake-ups and CPU of the capture path, thread by thread (schedstat): the reader, the
// PulseAudio client thread behind ALSA "default" and the level emitter, at rest and while
// a recording runs. On a VM a wake-up costs about 0.1 ms, so switches/s is the figure.
//
//   audio_capture_wakeups_bench [seconds [rounds]]      (default 10 s, 2 rounds)
#include "capture_run.h"

#include "support/pulse.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Usage {
    double run_ns = 0;
    double switches = 0;
};

// Run time and switches of this process's threads by name (threads of one name add up).
std::map<std::string, Usage> thread_usage() {
    std::map<std::string, Usage> usage;
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm"), schedstat(task.path() / "schedstat");
        std::string name;
        double run = 0, wait = 0, slices = 0;
        if (!std::getline(comm, name) || !(schedstat >> run >> wait >> slices)) continue;
        usage[name].run_ns += run;
        usage[name].switches += slices;
    }
    return usage;
}

void measure(char const* title, int seconds) {
    auto const before = thread_usage();
    auto const started = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double const elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    auto const after = thread_usage();
    double total_ms = 0;
    std::string lines;
    for (auto const& [name, usage] : after) {
        auto const old = before.contains(name) ? before.at(name) : Usage {};
        double const ms = (usage.run_ns - old.run_ns) / 1e6 / elapsed;
        double const switches = (usage.switches - old.switches) / elapsed;
        total_ms += ms;
        if (name == "threaded-ml" || name.starts_with("nolu-"))
            lines += fmt::format("    {:16} {:6.2f} ms/s {:6.1f} switches/s\n", name, ms, switches);
    }
    std::printf("%s", fmt::format("{}: process {:.3f} % of a core\n{}", title, total_ms / 10.0, lines).c_str());
    std::fflush(stdout);
}

}

int main(int argc, char** argv) {
    int const seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    int const rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    nolu::test::PulseAudio pulse;
    auto capture = nolu::bench::open_default_capture();
    if (!capture) return 1;
    auto& state = capture->state;
    nolu::bench::LevelEmitter const emitter(state);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the stream settles

    for (int round = 1; round <= rounds; ++round) {
        measure("rest", seconds);
        nolu::audio::start_recording(*state);
        measure("recording", seconds);
        nolu::audio::discard_recording(*state);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 0;
}
