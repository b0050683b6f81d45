// Round trips of commands from page script to the answer's arrival in the page: the inline
// `app_version`, `history_list` over 200 rows, and the shell's bare `plugin:app|shell_version`
// in the same page and run. The page sends each call as soon as the previous answer has
// arrived, so the time between two arrivals here is one whole round trip.
#include "config/config.h"
#include "lib/app_context.h"
#include "lib/lib.h"
#include "storage/history.h"

#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nolu::shell::Json;

constexpr std::size_t CALLS = 1000;
constexpr std::size_t PER_RUN = 99;  // intervals between the 100 arrivals of one run

constexpr char const PAGE[] = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/bench.js"></script></head><body></body></html>)";

// Rounds of 100 calls of each command in turn, so drift hits the three alike.
constexpr char const SCRIPT[] = R"(
const pending = new Map();
let next = 1;
window.__nolu_receive = (text) => {
  const message = JSON.parse(text);
  if (message.kind !== "answer") return;
  const settle = pending.get(message.id);
  pending.delete(message.id);
  if (settle) settle(message);
};
const call = (cmd, args) => new Promise((settle) => {
  const id = next++;
  pending.set(id, settle);
  window.webkit.messageHandlers.nolu.postMessage(JSON.stringify({ id, cmd, args }));
});
const commands = [["plugin:app|shell_version", {}], ["app_version", {}], ["history_list", { query: "", limit: 200 }]];
const rounds = Number(await call("bench_rounds", {}).then((m) => m.value));
for (let round = 0; round < rounds; round++) {
  for (const [cmd, args] of commands) {
    await call("bench_mark", { cmd });
    for (let i = 0; i < 100; i++) {
      const answer = await call(cmd, args);
      if ("error" in answer) { await call("bench_failed", { cmd, error: answer.error }); }
    }
    await call("bench_mark", { cmd: "" });
  }
}
await call("bench_done", {});
)";

std::string brotli(std::string const& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 64;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
        reinterpret_cast<std::uint8_t const*>(plain.data()), &size, reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

nolu::shell::AssetTable bench_assets() {
    auto files = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    files->emplace_back("/index.html", brotli(PAGE));
    files->emplace_back("/bench.js", brotli(SCRIPT));
    std::vector<nolu::shell::Asset> entries {
        { (*files)[0].first, (*files)[0].second, sizeof PAGE - 1 },
        { (*files)[1].first, (*files)[1].second, sizeof SCRIPT - 1 },
    };
    return nolu::shell::AssetTable::indexed(std::move(entries), files);
}

// Arrival times of one command's calls, in order.
struct Series {
    std::vector<Clock::time_point> arrivals;
    std::vector<double> round_trips_us;
    void close_run() {
        for (std::size_t i = 1; i < arrivals.size(); ++i)
            round_trips_us.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
        arrivals.clear();
    }
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

}

int main() {
    char home_template[] = "/tmp/nolu-bench-XXXXXX";
    char* home = ::mkdtemp(home_template);
    if (!home) return 1;
    ::setenv("HOME", home, 1);
    ::unsetenv("USERPROFILE");
    nolu::storage::open_history_db();
    for (int i = 0; i < 200; ++i)
        if (!nolu::storage::insert_history_entry("履歴の行 " + std::to_string(i) + " です。テストの文章。", "xterm")) return 1;
    nolu::AppState const state = nolu::make_app_state(nolu::config::default_settings(), std::make_shared<nolu::audio::RecorderState>());

    std::map<std::string, Series> series;
    std::string current;
    int failures = 0;
    // The interval from the mark to the first call's arrival is not a round trip of that
    // command: the first arrival only starts the series.
    nolu::shell::register_shell_command("plugin:app|shell_version", [&](nolu::shell::Invocation& invocation) {
        if (!current.empty()) series[current].arrivals.push_back(Clock::now());
        invocation.responder.resolve("0.1.7");
    });
    // One warm-up round, then enough rounds for CALLS round trips of each command.
    int const rounds = static_cast<int>(1 + (CALLS + PER_RUN - 1) / PER_RUN);
    nolu::shell::set_command_handler([&](nolu::shell::Invocation& invocation) {
        std::string const& command = invocation.command;
        if (command == "bench_rounds") {
            invocation.responder.resolve(rounds);
        } else if (command == "bench_mark") {
            if (!current.empty()) series[current].close_run();
            current = invocation.args.value("cmd", "");
            invocation.responder.resolve(nullptr);
        } else if (command == "bench_failed") {
            ++failures;
            std::fprintf(stderr, "%s\n", invocation.args.dump().c_str());
            invocation.responder.resolve(nullptr);
        } else if (command == "bench_done") {
            invocation.responder.resolve(nullptr);
            nolu::shell::request_exit(0);
        } else {
            if (!current.empty()) series[current].arrivals.push_back(Clock::now());
            return nolu::app::dispatch_command(invocation, state);
        }
        return true;
    });

    nolu::AppContext context = nolu::build_app_context(bench_assets());
    nolu::shell::Config config = nolu::shell_config(context);
    config.windows[0].page = "index.html";
    int const code = nolu::shell::run(std::move(config));
    std::filesystem::remove_all(home);
    if (code != 0 || failures != 0) return 1;

    // The first round of each command warms caches and the JIT.
    auto measured_of = [&](std::string const& name) {
        auto const& all = series[name].round_trips_us;
        return std::vector<double>(all.begin() + PER_RUN, all.begin() + PER_RUN + CALLS);
    };
    auto const base = measured_of("plugin:app|shell_version");
    double const base_median = percentile(base, 0.5);
    double const base_p99 = percentile(base, 0.99);
    for (char const* name : { "plugin:app|shell_version", "app_version", "history_list" }) {
        auto const measured = measured_of(name);
        double const median = percentile(measured, 0.5);
        double const p99 = percentile(measured, 0.99);
        std::printf("%-26s calls=%zu median_us=%.1f p99_us=%.1f median_ratio=%.2f p99_ratio=%.2f\n", name, measured.size(),
            median, p99, median / base_median, p99 / base_p99);
    }
    return 0;
}
