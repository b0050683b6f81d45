// CPU time of nolu's idle capture (the stream and the level emitter, no recording)
// against arecord reading the same PulseAudio source for the same time. Target < 1.5.
//
//   audio_capture_cpu_bench [seconds [rounds]]      (default 20 s, 3 rounds)
#include "capture_run.h"

#include "support/pulse.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

int run_capture(int seconds) {
    auto capture = nolu::bench::open_default_capture();
    if (!capture) return 1;
    nolu::bench::LevelEmitter const emitter(capture->state);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

double seconds_of(timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

pid_t start(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int const rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// CPU seconds (user + system) of a child once it has ended.
double reap(pid_t pid) {
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--capture") == 0) return run_capture(std::atoi(argv[2]));
    int const seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    nolu::test::PulseAudio pulse;
    std::vector<double> ratios;
    // One after the other: running together, the source would deliver to both at the
    // shorter of their periods and arecord would pay for nolu's choice.
    auto measure = [&](std::vector<std::string> argv) {
        pid_t const pid = start(std::move(argv));
        if (pid < 0) return -1.0;
        std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::milliseconds(500));
        ::kill(pid, SIGINT);  // arecord counts its time from the first sample, which may come late
        return reap(pid);
    };
    for (int round = 1; round <= rounds; ++round) {
        double const nolu_cpu = measure({ "/proc/self/exe", "--capture", std::to_string(seconds) });
        // Same device, format, channels and rate as the capture's choice through PulseAudio.
        double const arecord_cpu = measure({ "arecord", "-q", "-D", "default", "-f", "FLOAT_LE", "-c", "2", "-r",
            "44100", "-d", std::to_string(seconds + 1), "/dev/null" });
        if (nolu_cpu < 0 || arecord_cpu < 0) {
            std::fprintf(stderr, "a measured program did not start\n");
            return 1;
        }
        ratios.push_back(nolu_cpu / arecord_cpu);
        std::printf("%s", fmt::format("round {}: nolu {:.3f} s CPU, arecord {:.3f} s CPU, ratio {:.2f}\n", round,
            nolu_cpu, arecord_cpu, ratios.back()).c_str());
        std::fflush(stdout);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s", fmt::format("idle capture for {} s: median ratio nolu/arecord {:.2f} (target < 1.5)\n", seconds,
        ratios[ratios.size() / 2]).c_str());
    return 0;
}
