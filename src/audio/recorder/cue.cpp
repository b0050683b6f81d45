// The cue player: one thread that takes the cues in their order, mixes those asked together
// and hands each sound to `aplay`, which plays it on ALSA "default". The output is another
// process's: a sound-server client of nolu's own beside the capture stream kept that stream,
// opened again after a server restart, from delivering.
#include "cue.h"
#include "recorder.h"

#include "core/log.h"
#include "core/process.h"
#include "core/thread.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nolu::audio {
namespace {

constexpr unsigned CUE_RATE = 48000;

struct Tone {
    double frequency;
    double duration;  // seconds
    double gain;
    double offset;  // seconds after the cue's start
};

constexpr double GAIN = 0.06;
constexpr double ATTACK = 0.012;
constexpr double SILENT = 0.0001;
constexpr Tone START[] = { { 660, 0.09, GAIN, 0 }, { 880, 0.11, GAIN, 0.07 } };
constexpr Tone STOP[] = { { 880, 0.09, GAIN, 0 }, { 620, 0.12, GAIN, 0.07 } };
constexpr Tone OTHER[] = { { 320, 0.15, GAIN * 0.9, 0 } };

// Silence before a cue's first tone: on loaded cores a new stream's first tens of milliseconds
// do not reach the sink whole, and this is what they take.
constexpr double LEAD_IN = 0.04;
// A player that has not ended by then (a sound server that stopped answering) is killed.
constexpr std::chrono::seconds PLAYER_LIMIT { 3 };

std::span<Tone const> tones_of(std::string_view cue) {
    if (cue == "start") return START;
    if (cue == "stop") return STOP;
    return OTHER;
}

// A cue that waited longer (behind a player that took this long) would sound out of place.
constexpr std::chrono::milliseconds STALE { 500 };

struct Cue {
    std::string name;
    std::chrono::steady_clock::time_point asked;
};

// The player started ahead of the next cue, under Player::mutex.
struct Spare {
    UniqueFd input;  // the write end of its input, while it waits for a sound
    int pid = 0;     // its pid and process group, while it runs
    bool is_given = false;  // it was given a sound
    std::optional<Result<void>> outcome;  // how the one given a sound ended
    bool is_wanted = false;  // the cue thread asks for one
};

struct Player {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Cue> cues;
    bool is_started = false;
    std::condition_variable spare_changed;
    Spare spare;
};

// Never destroyed: the detached thread waits on it until the process ends.
Player& player() {
    static Player* const kept = new Player;
    return *kept;
}

// The cues handed over since the last call (waiting for one), in their order, but for those
// gone stale.
std::vector<std::string> take_cues(Player& state) {
    std::deque<Cue> taken;
    {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return !state.cues.empty(); });
        taken = std::exchange(state.cues, {});
    }
    auto const now = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    for (auto& cue : taken)
        if (now - cue.asked <= STALE) names.push_back(std::move(cue.name));
    return names;
}

// The samples of `cue`, mono: the lead-in, then its tones to their end.
std::vector<float> render_cue(std::string_view cue) {
    auto const tones = tones_of(cue);
    double last = 0;
    for (auto const& tone : tones) last = std::max(last, tone.offset + tone.duration);
    std::vector<float> samples(static_cast<std::size_t>(std::ceil((LEAD_IN + last) * CUE_RATE)), 0.0f);
    for (auto const& tone : tones) {
        auto const first = static_cast<std::size_t>(std::lround((LEAD_IN + tone.offset) * CUE_RATE));
        auto const end = std::min(samples.size(),
            static_cast<std::size_t>(std::lround((LEAD_IN + tone.offset + tone.duration) * CUE_RATE)));
        double const fall = tone.duration - ATTACK;
        for (std::size_t i = first; i < end; ++i) {
            double const t = static_cast<double>(i - first) / CUE_RATE;
            double const level = t < ATTACK ? tone.gain * t / ATTACK : tone.gain * std::pow(SILENT / tone.gain, (t - ATTACK) / fall);
            samples[i] += static_cast<float>(level * std::sin(2 * std::numbers::pi * tone.frequency * t));
        }
    }
    return samples;
}

// Mixes `cue` into `mixed` from its start.
void mix_in(std::vector<float>& mixed, std::string_view cue) {
    auto const samples = render_cue(cue);
    if (mixed.size() < samples.size()) mixed.resize(samples.size(), 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) mixed[i] += samples[i];
}

// `cues` mixed, as a 16-bit mono WAV file.
std::string wav_of(std::vector<std::string> const& cues) {
    std::vector<float> mixed;
    for (auto const& cue : cues) mix_in(mixed, cue);
    auto const header = wav_header(static_cast<std::uint32_t>(mixed.size() * 2), CUE_RATE);
    std::string bytes(header.begin(), header.end());
    bytes.reserve(header.size() + mixed.size() * 2);
    for (float const sample : mixed) {
        auto const pcm = static_cast<std::uint16_t>(to_pcm16(sample));
        bytes.push_back(static_cast<char>(pcm & 0xff));
        bytes.push_back(static_cast<char>(pcm >> 8));
    }
    return bytes;
}

process::Command player_command() {
    process::Command command;
    command.program = "aplay";
    command.args = { "-q", "-t", "wav", "-" };
    command.output = process::Output::Discard;
    command.error_output_limit = 4096;
    return command;
}

// How a player ended: nothing when it played its sound whole.
Result<void> result_of(process::Outcome const& outcome) {
    if (!outcome.finished) return Error { "aplay を起動できません: " + outcome.failure->message };
    // A player that ended before it took the whole sound leaves a write failure beside its end:
    // its own last line says more than the broken pipe.
    auto const& finished = *outcome.finished;
    if (finished.timed_out) return Error { fmt::format("aplay が {} 秒以内に終わりません", PLAYER_LIMIT.count()) };
    if (finished.success()) {
        if (outcome.failure) return Error { "aplay に音を渡せません: " + outcome.failure->message };
        return {};
    }
    std::string detail = finished.error_output;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (auto const line = detail.rfind('\n'); line != std::string::npos) detail.erase(0, line + 1);
    return Error { "aplay " + process::describe_end(finished) + (detail.empty() ? "" : ": " + detail) };
}

// Plays `wav` with a player of its own and returns once it has sounded.
Result<void> play_now(std::string wav) {
    auto command = player_command();
    command.input = process::Input::Pipe;
    command.input_bytes = std::move(wav);
    command.time_limit = PLAYER_LIMIT;
    return result_of(process::run(command));
}

// Body of "nolu-cue-spare": whenever the cue thread asks, starts a player that waits on its input
// for the next cue's sound, and hands its outcome back once it was given one. A player that ends
// without it (no server at its start, or nolu's end) is not replaced until the next cue.
void run_spares(Player& state) {
    auto& spare = state.spare;
    while (true) {
        {
            std::unique_lock lock(state.mutex);
            state.spare_changed.wait(lock, [&] { return spare.is_wanted; });
            spare.is_wanted = false;
            spare.is_given = false;  // the outcome handed back is this run's only
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) continue;
        UniqueFd read_end(ends[0]), write_end(ends[1]);
        // A player that stops reading cannot hold the cue thread.
        ::fcntl(write_end.get(), F_SETFL, ::fcntl(write_end.get(), F_GETFL) | O_NONBLOCK);
        auto command = player_command();
        command.input = process::Input::Fd;
        command.input_fd = read_end.get();
        command.on_started = [&](int pid) {
            read_end.reset();  // a player gone leaves a broken pipe, not a full one
            {
                std::lock_guard lock(state.mutex);
                spare.pid = pid;
                spare.input = std::move(write_end);
            }
            state.spare_changed.notify_all();
        };
        auto result = result_of(process::run(command));
        {
            std::lock_guard lock(state.mutex);
            spare.pid = 0;
            spare.input.reset();
            if (spare.is_given) spare.outcome = std::move(result);
        }
        state.spare_changed.notify_all();
    }
}

bool write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Plays `cues` together and returns once they have sounded; the cause when they could not. The
// player waiting for them takes them, or else one of their own.
Result<void> play(Player& state, std::vector<std::string> const& cues) {
    auto& spare = state.spare;
    std::string wav = wav_of(cues);
    UniqueFd input;
    {
        std::lock_guard lock(state.mutex);
        if (spare.input) {
            input = std::move(spare.input);
            spare.is_given = true;
            spare.outcome.reset();
        }
    }
    std::optional<Result<void>> played;
    // A write fails only when the waiting player has just ended.
    if (input && write_whole(input.get(), wav)) {
        input.reset();
        std::unique_lock lock(state.mutex);
        auto const ended = [&] { return spare.outcome.has_value(); };
        if (state.spare_changed.wait_for(lock, PLAYER_LIMIT, ended)) {
            played = std::move(*spare.outcome);
        } else {
            // Killed and reaped before the cue thread goes on.
            if (spare.pid > 0) ::kill(-spare.pid, SIGKILL);
            state.spare_changed.wait_for(lock, PLAYER_LIMIT, ended);
            played = Error { fmt::format("aplay が {} 秒以内に終わりません", PLAYER_LIMIT.count()) };
        }
    }
    input.reset();
    if (!played) played = play_now(std::move(wav));
    {
        std::lock_guard lock(state.mutex);
        spare.is_wanted = true;
    }
    state.spare_changed.notify_all();
    return std::move(*played);
}

void run_player(Player& state) {
    bool is_silent = false;  // a line has said the cues cannot sound
    while (true) {
        auto const cues = take_cues(state);
        if (cues.empty()) continue;
        auto played = play(state, cues);
        if (!played && !is_silent) log::warn("[audio] 合図音を鳴らせません: {}", played.error().message);
        is_silent = !played;
    }
}

}

Result<void> start_cue_player() {
    auto& state = player();
    {
        std::lock_guard lock(state.mutex);
        if (std::exchange(state.is_started, true)) return {};
    }
    auto started = spawn_detached("nolu-cue", [&state] { run_player(state); });
    if (!started) {
        std::lock_guard lock(state.mutex);
        state.is_started = false;
        return started;
    }
    // Without it every cue starts a player of its own.
    if (spawn_detached("nolu-cue-spare", [&state] { run_spares(state); })) {
        std::lock_guard lock(state.mutex);
        state.spare.is_wanted = true;
    }
    state.spare_changed.notify_all();
    return started;
}

void renew_waiting_cue_player() {
    auto& state = player();
    {
        std::lock_guard lock(state.mutex);
        if (!state.is_started) return;
        auto& spare = state.spare;
        if (spare.input && !spare.is_given) {
            spare.input.reset();
            if (spare.pid > 0) ::kill(-spare.pid, SIGKILL);
        }
        spare.is_wanted = true;
    }
    state.spare_changed.notify_all();
}

void play_cue(std::string_view cue) {
    auto& state = player();
    {
        std::lock_guard lock(state.mutex);
        if (!state.is_started) return;
        state.cues.push_back({ std::string(cue), std::chrono::steady_clock::now() });
    }
    state.changed.notify_one();
}

}
