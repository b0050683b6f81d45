// The cue player: one thread that takes the cues in their order, mixes those that overlap and
// plays them on ALSA "default", which it holds open only while a cue sounds.
#include "cue.h"

#include "alsa_errors.h"

#include "core/log.h"
#include "core/thread.h"
#include "core/unique_fd.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace nolu::audio {
namespace {

using PcmHandle = std::unique_ptr<snd_pcm_t, ReleaseWith<snd_pcm_close>>;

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

// The output's buffer holds a whole cue, so that the server has all of it from the start and a
// late wake-up of this thread cannot break a tone; a cue that comes while another sounds waits
// up to this long.
constexpr unsigned LATENCY_MICROSECONDS = 250'000;
// Silence before a cue's first tone: on loaded cores a new stream's first tens of milliseconds
// do not reach the sink whole, and this is what they take.
constexpr double LEAD_IN = 0.04;
// Frames written at a time, so that a cue that comes is mixed in soon.
constexpr std::size_t CHUNK_FRAMES = CUE_RATE / 100;

std::span<Tone const> tones_of(std::string_view cue) {
    if (cue == "start") return START;
    if (cue == "stop") return STOP;
    return OTHER;
}

// A cue that waited longer (an output that took this long to open) would sound out of place.
constexpr std::chrono::milliseconds STALE { 500 };

struct Cue {
    std::string name;
    std::chrono::steady_clock::time_point asked;
};

struct Player {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Cue> cues;
    bool is_started = false;
};

// Never destroyed: the detached thread waits on it until the process ends.
Player& player() {
    static Player* const kept = new Player;
    return *kept;
}

// The cues handed over since the last call, in their order, but for those gone stale.
std::vector<std::string> take_cues(Player& state, bool wait) {
    std::deque<Cue> taken;
    {
        std::unique_lock lock(state.mutex);
        if (wait) state.changed.wait(lock, [&] { return !state.cues.empty(); });
        taken = std::exchange(state.cues, {});
    }
    auto const now = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    for (auto& cue : taken)
        if (now - cue.asked <= STALE) names.push_back(std::move(cue.name));
    return names;
}

Result<PcmHandle> open_output() {
    snd_pcm_t* raw = nullptr;
    if (int rc = snd_pcm_open(&raw, "default", SND_PCM_STREAM_PLAYBACK, 0); rc < 0)
        return Error { std::string("出力デバイスを開けません: ") + snd_strerror(rc) };
    PcmHandle pcm(raw);
    if (int rc = snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, CUE_RATE, 1,
            LATENCY_MICROSECONDS);
        rc < 0)
        return Error { std::string("出力デバイスを設定できません: ") + snd_strerror(rc) };
    return pcm;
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

// Mixes `cue` into `pending` from frame `at`.
void mix_in(std::vector<float>& pending, std::size_t at, std::string_view cue) {
    auto const samples = render_cue(cue);
    if (pending.size() < at + samples.size()) pending.resize(at + samples.size(), 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) pending[at + i] += samples[i];
}

// Plays `first` and every cue that comes before the output has played all it holds. The
// cause when the output failed.
Result<void> play_until_quiet(Player& state, std::vector<std::string> const& first) {
    auto opened = open_output();
    if (!opened) return opened.error();
    snd_pcm_t* pcm = opened->get();
    std::vector<float> pending;
    std::vector<std::int16_t> chunk(CHUNK_FRAMES);
    std::size_t written = 0;
    for (auto const& cue : first) mix_in(pending, 0, cue);
    while (written < pending.size()) {
        std::size_t const count = std::min(CHUNK_FRAMES, pending.size() - written);
        for (std::size_t i = 0; i < count; ++i)
            chunk[i] = static_cast<std::int16_t>(std::lround(std::clamp(pending[written + i], -1.0f, 1.0f) * 32767));
        snd_pcm_sframes_t const done = snd_pcm_writei(pcm, chunk.data(), count);
        if (done < 0) {
            if (int rc = snd_pcm_recover(pcm, static_cast<int>(done), 1); rc < 0)
                return Error { std::string("出力に書き込めません: ") + snd_strerror(rc) };
            continue;
        }
        written += static_cast<std::size_t>(done);
        for (auto const& cue : take_cues(state, false)) mix_in(pending, written, cue);
    }
    if (int rc = snd_pcm_drain(pcm); rc < 0) return Error { std::string("出力を鳴らし終えられません: ") + snd_strerror(rc) };
    return {};
}

void run_player(Player& state) {
    quiet_alsa_on_this_thread();
    bool is_silent = false;  // a line has said the cues cannot sound
    while (true) {
        auto const cues = take_cues(state, true);
        if (cues.empty()) continue;
        auto played = play_until_quiet(state, cues);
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
    }
    return started;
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
