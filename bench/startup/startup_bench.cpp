// Start-up of the real nolu under Xvfb: time from process start until the tray is registered,
// the HUD is mapped, the worker threads run and window "main" shows its page; then the resident
// memory of nolu with its web processes, and their CPU over an idle minute; last the memory of
// both arrangements of the web processes side by side (the HUD's view sharing the main view's
// process, and one process per window).
//   startup_bench [starts=5] [idle_seconds=60]
#include "e2e/nolu_process.h"

#include "support/pulse.h"
#include "support/session_bus.h"
#include "support/support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace nolu::test;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_comm(fs::path const& dir) {
    std::ifstream file(dir / "comm");
    std::string name;
    std::getline(file, name);
    return name;
}

long long stat_ticks(fs::path const& dir) {
    std::ifstream file(dir / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), {});
    auto const close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;  // state … cmajflt
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

struct Usage {
    long rss_kib = 0;
    long pss_kib = 0;  // shared library pages split between the processes that map them
    std::map<long, long long> cpu_ticks;  // per process id
    std::map<std::string, long long> thread_ticks;
    int processes = 0;
};

// Every process in nolu's process group: nolu itself and the web processes it started.
Usage group_usage(pid_t group) {
    Usage usage;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        std::string const name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
        auto const close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid, pgrp;
        fields >> state >> ppid >> pgrp;
        if (pgrp != group)
            continue;
        std::string skip;
        for (int i = 0; i < 8; ++i)
            fields >> skip;  // session … cmajflt
        long long utime = 0, stime = 0;
        fields >> utime >> stime;
        usage.cpu_ticks[std::atol(name.c_str())] = utime + stime;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                usage.rss_kib += std::atol(line.c_str() + 6);
        std::ifstream rollup(entry.path() / "smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Pss:", 0) == 0)
                usage.pss_kib += std::atol(line.c_str() + 4);
        // Every thread's own ticks, named "process/thread", for the breakdown.
        std::string const process_name = read_comm(entry.path());
        for (auto const& task : fs::directory_iterator(entry.path() / "task"))
            usage.thread_ticks[process_name + "/" + read_comm(task.path()) + " " + task.path().filename().string()]
                = stat_ticks(task.path());
        ++usage.processes;
    }
    return usage;
}

struct Marks {
    double tray = -1, hud = -1, threads = -1, page = -1;
    double all() const { return std::max({ tray, hud, threads, page }); }
};

// Starts nolu and waits until it is ready; nothing (after saying why) when it never gets there.
std::unique_ptr<NoluProcess> start_until_ready(fs::path const& home,
    std::vector<std::pair<std::string, std::string>> const& env, Marks& marks) {
    StatusNotifierWatcher watcher;
    XQuery query;
    auto const start = Clock::now();
    auto nolu = std::make_unique<NoluProcess>(home, std::vector<std::string> {}, env);
    std::optional<Window> main, hud;
    bool const done = wait_until([&] {
        if (marks.tray < 0 && !watcher.items().empty())
            marks.tray = ms_since(start);
        if (!hud)
            hud = query.find("NOLU HUD");
        if (marks.hud < 0 && hud && query.is_viewable(*hud))
            marks.hud = ms_since(start);
        if (marks.threads < 0) {
            auto const names = nolu->thread_names();
            auto has = [&](char const* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
            // The engine check is one-shot: its line shows it ran even when the thread is gone.
            bool const checked = has("nolu-whisper-check") || nolu->out().find("[whisper]") != std::string::npos
                || nolu->err().find("[whisper]") != std::string::npos;
            if (has("nolu-audio") && has("nolu-audio-emit") && has("nolu-hotkey") && checked)
                marks.threads = ms_since(start);
        }
        if (!main)
            main = query.find("NOLU");
        if (marks.page < 0 && main && query.has_painted(*main))
            marks.page = ms_since(start);
        return marks.tray >= 0 && marks.hud >= 0 && marks.threads >= 0 && marks.page >= 0;
    }, std::chrono::seconds(60), std::chrono::milliseconds(5));
    if (!done) {
        std::fprintf(stderr, "start did not finish: tray %.0f hud %.0f threads %.0f page %.0f\n%s\n%s\n", marks.tray,
            marks.hud, marks.threads, marks.page, nolu->out().c_str(), nolu->err().c_str());
        return nullptr;
    }
    return nolu;
}

}

int main(int argc, char** argv) {
    int const starts = argc > 1 ? std::atoi(argv[1]) : 5;
    int const idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if (!std::getenv("NOLU_BINARY_DIR"))
        setenv("NOLU_BINARY_DIR", NOLU_BUILD_DIR, 1);
    if (!fs::exists(NoluProcess::binary())) {
        std::fprintf(stderr, "no nolu binary at %s\n", NoluProcess::binary().c_str());
        return 1;
    }

    XServer x;
    SessionBus bus;
    PulseAudio pulse;
    XQuery compositing;  // a composited screen, where the HUD is mapped from the start
    compositing.claim_compositing_manager();
    std::vector<Marks> runs;
    std::unique_ptr<NoluProcess> last;
    for (int run = 0; run < starts; ++run) {
        auto nolu = start_until_ready(pulse.home(), {}, runs.emplace_back());
        if (!nolu)
            return 1;
        auto const& marks = runs.back();
        std::printf("start %d: tray %.0f ms, HUD %.0f ms, threads %.0f ms, main page %.0f ms -> ready %.0f ms\n", run + 1,
            marks.tray, marks.hud, marks.threads, marks.page, marks.all());
        std::fflush(stdout);
        if (run + 1 == starts)
            last = std::move(nolu);
    }
    std::vector<double> ready;
    for (auto const& marks : runs)
        ready.push_back(marks.all());
    std::sort(ready.begin(), ready.end());
    std::printf("start to ready: median %.0f ms, best %.0f ms, worst %.0f ms over %d starts\n", ready[ready.size() / 2],
        ready.front(), ready.back(), starts);

    // Let the page settle before measuring the idle state.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    pid_t const group = last->pid();
    Usage const before = group_usage(group);
    std::printf("memory after start, nolu and its web processes (%d): PSS %.1f MiB, RSS %.1f MiB\n", before.processes,
        before.pss_kib / 1024.0, before.rss_kib / 1024.0);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    Usage const after = group_usage(group);
    // A process that ended meanwhile is not counted; one that started counts from zero.
    long long used = 0;
    for (auto const& [pid, ticks] : after.cpu_ticks) {
        auto const earlier = before.cpu_ticks.find(pid);
        used += ticks - (earlier == before.cpu_ticks.end() ? 0 : earlier->second);
    }
    double const ticks = static_cast<double>(used);
    double const percent = 100.0 * ticks / static_cast<double>(sysconf(_SC_CLK_TCK)) / idle_seconds;
    std::printf("CPU while idle for %d s: %.2f %% of one core (%.0f ticks; goal < 1 %%)\n", idle_seconds, percent, ticks);
    for (auto const& [thread, ticks_now] : after.thread_ticks) {
        auto const earlier = before.thread_ticks.find(thread);
        long long const spent = ticks_now - (earlier == before.thread_ticks.end() ? 0 : earlier->second);
        if (spent > 0)
            std::printf("  %-40s %lld ticks\n", thread.c_str(), spent);
    }
    long long gone = 0;
    for (auto const& [thread, ticks_then] : before.thread_ticks)
        if (!after.thread_ticks.count(thread))
            ++gone;
    std::printf("  threads %zu before, %zu after, %lld ended in between\n", before.thread_ticks.size(),
        after.thread_ticks.size(), gone);

    // The same start with a web process per window, measured the same way.
    last.reset();
    Marks separate_marks;
    auto separate = start_until_ready(pulse.home(), { { "NOLU_WEB_PROCESS_PER_WINDOW", "1" } }, separate_marks);
    if (!separate)
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Usage const apart = group_usage(separate->pid());
    std::printf("memory by arrangement (nolu and its web processes, 3 s after ready):\n");
    std::printf("  HUD view related to main: %d processes, PSS %.1f MiB, RSS %.1f MiB\n", before.processes,
        before.pss_kib / 1024.0, before.rss_kib / 1024.0);
    std::printf("  a process per window:     %d processes, PSS %.1f MiB, RSS %.1f MiB\n", apart.processes,
        apart.pss_kib / 1024.0, apart.rss_kib / 1024.0);
    std::printf("  shared / separate: PSS %.2f, RSS %.2f\n", double(before.pss_kib) / double(std::max(1L, apart.pss_kib)),
        double(before.rss_kib) / double(std::max(1L, apart.rss_kib)));
    return 0;
}
