// load_settings and save_settings of a file with 1,000 replacement rules, without a keyring
// program (PATH holds no secret-tool, so the key's clear fails at once). Target: < 5 ms each.
// A save flushes the new file to disk before renaming it; new_file_fsync_rename_only shows how
// much of its wall time that flush alone takes on this disk.
#include "config/config.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

nolu::Settings settings_with_rules(int count) {
    nolu::Settings settings = nolu::config::default_settings();
    for (int i = 0; i < count; ++i)
        settings.replacements.push_back({ "えーと言葉" + std::to_string(i), "置き換え後の言葉" + std::to_string(i), i % 3 != 0 });
    return settings;
}

void load_settings(benchmark::State& state) {
    for (auto _ : state) {
        auto settings = nolu::config::load_settings();
        benchmark::DoNotOptimize(settings);
    }
}

void save_settings(benchmark::State& state) {
    auto const settings = settings_with_rules(1000);
    for (auto _ : state) {
        if (!nolu::config::save_settings(settings)) state.SkipWithError("save failed");
    }
}

// The disk's share of a save: the same bytes written to a new file beside it, flushed and
// renamed over it, with no keyring call and no serialising.
void new_file_fsync_rename_only(benchmark::State& state) {
    auto const text = nolu::config::serialize_settings_pretty(settings_with_rules(1000));
    auto const dir = nolu::config::config_dir();
    auto const target = (dir / "flush-probe").string();
    for (auto _ : state) {
        std::string name = (dir / ".flush-probe.XXXXXX").string();
        int const fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0
            || ::rename(name.c_str(), target.c_str()) != 0)
            state.SkipWithError("write failed");
        if (fd >= 0) ::close(fd);
    }
}

BENCHMARK(load_settings)->Unit(benchmark::kMillisecond);
BENCHMARK(save_settings)->Unit(benchmark::kMillisecond);
BENCHMARK(new_file_fsync_rename_only)->Unit(benchmark::kMillisecond);

}

int main(int argc, char** argv) {
    char home[] = "/tmp/nolu-settings-bench-XXXXXX";
    if (::mkdtemp(home) == nullptr) return 1;
    std::filesystem::create_directories(std::filesystem::path(home) / "bin");
    ::setenv("HOME", home, 1);
    ::unsetenv("USERPROFILE");
    ::setenv("PATH", (std::string(home) + "/bin").c_str(), 1);
    if (!nolu::config::save_settings(settings_with_rules(1000))) return 1;

    // load_settings prints a progress line at each call; the report goes to the real stdout.
    int const report_fd = ::dup(STDOUT_FILENO);
    int const null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    std::ofstream report("/proc/self/fd/" + std::to_string(report_fd));

    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    report << "settings file: " << std::filesystem::file_size(nolu::config::settings_path()) << " bytes, 1000 rules; target < 5 ms each\n";
    std::filesystem::remove_all(home);
    return 0;
}
