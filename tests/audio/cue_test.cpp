// The cue player with a stand-in `aplay` alone on PATH: what each cue hands the player, and how
// a failing, hung or missing player leaves the cues that follow. The player is started once per
// process, so the stand-in is switched by files in its folder.
#include "audio/recorder/cue.h"

#include "audio/stderr_file.h"
#include "core/unique_fd.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <fcntl.h>
#include <fmt/format.h>
#include <numbers>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace nolu::audio {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double RATE = 48000;
constexpr auto PLAY_WAIT = std::chrono::seconds(30);
constexpr char const* LINE = "[audio] 合図音を鳴らせません: ";

// A run that starts says so in waiting-PID and takes its input; one given a sound keeps it as
// play-N.wav (N counts those runs) with its pid, and fails when its arguments are not those for a
// WAV on stdin. The files there once it has its sound switch it: "fail" makes it print a line and
// then the file's text to stderr and exit 1, "hang" makes it sleep on, "hold" makes it wait for a
// line on the fifo "gate" before it ends.
constexpr char const* STAND_IN = R"sh(#!/bin/bash
export PATH=/usr/bin:/bin
dir="$(dirname "$(dirname "$0")")"
touch "$dir/waiting-$$"
cat > "$dir/input-$$"
rm -f "$dir/waiting-$$"
if [ ! -s "$dir/input-$$" ]; then rm -f "$dir/input-$$"; exit 0; fi
fail=$(cat "$dir/fail" 2>/dev/null) && failing=1
[ -e "$dir/hang" ] && hanging=1
[ -e "$dir/hold" ] && holding=1
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/count"
echo "$$" > "$dir/pid-$n"
mv "$dir/input-$$" "$dir/play-$n.wav"
if [ "$*" != "-q -t wav -" ]; then echo "unexpected arguments: $*" >&2; exit 2; fi
if [ -n "$holding" ]; then read -r _ < "$dir/gate"; fi
if [ -n "$failing" ]; then echo "aplay: an earlier line" >&2; echo "$fail" >&2; exit 1; fi
if [ -n "$hanging" ]; then exec sleep 600; fi
exit 0
)sh";

// The stand-in's folder, and PATH holding only its bin folder, for the whole process.
struct StandIn {
    test::TempDir dir;
    test::ScopedEnv env;
    fs::path bin = dir / "bin";
    StandIn() {
        fs::create_directories(bin);
        test::write_script(bin / "aplay", STAND_IN);
        ::mkfifo((dir / "gate").c_str(), 0600);
        env.set("PATH", bin.string());
    }
};

StandIn& stand_in() {
    static StandIn kept;
    return kept;
}

struct Wav {
    std::string fault;  // empty for a well-formed 48 kHz mono 16-bit PCM file
    std::vector<double> samples;
};

std::uint32_t le(std::string const& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

Wav parse_wav(std::string const& bytes) {
    Wav wav;
    if (bytes.size() <= 44) return { "too short: " + std::to_string(bytes.size()) + " bytes", {} };
    struct Field {
        std::size_t at;
        int size;
        std::uint32_t expected;
        char const* name;
    };
    std::size_t const data = bytes.size() - 44;
    Field const fields[] = { { 4, 4, static_cast<std::uint32_t>(bytes.size() - 8), "RIFF size" },
        { 16, 4, 16, "fmt size" }, { 20, 2, 1, "format" }, { 22, 2, 1, "channels" }, { 24, 4, 48000, "rate" },
        { 28, 4, 96000, "byte rate" }, { 32, 2, 2, "block align" }, { 34, 2, 16, "bits" },
        { 40, 4, static_cast<std::uint32_t>(data), "data size" } };
    if (bytes.compare(0, 4, "RIFF") || bytes.compare(8, 8, "WAVEfmt ") || bytes.compare(36, 4, "data"))
        return { "not a RIFF WAVE file with fmt and data", {} };
    for (auto const& field : fields)
        if (le(bytes, field.at, field.size) != field.expected)
            wav.fault += fmt::format("{} {} (not {}) ", field.name, le(bytes, field.at, field.size), field.expected);
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
        wav.samples.push_back(static_cast<std::int16_t>(le(bytes, at, 2)) / 32768.0);
    return wav;
}

std::complex<double> component(std::span<double const> samples, double frequency) {
    std::complex<double> sum;
    for (std::size_t i = 0; i < samples.size(); ++i)
        sum += samples[i] * std::polar(1.0, -2 * std::numbers::pi * frequency * static_cast<double>(i) / RATE);
    return sum;
}

// The part of a stretch's energy that lies at `frequency`: 1 for a steady tone, less for one
// that fades, near 0 for a frequency that is not there.
double share_at(std::span<double const> samples, double frequency) {
    double energy = 0;
    for (double sample : samples) energy += sample * sample;
    if (energy == 0) return 0;
    return 2 * std::norm(component(samples, frequency)) / (static_cast<double>(samples.size()) * energy);
}

// The strongest frequency of a stretch from 200 to 1500 Hz, to half a hertz.
double strongest(std::span<double const> samples) {
    auto const best_within = [&](double from, double to, double step) {
        double best = from, best_norm = -1;
        for (double frequency = from; frequency <= to; frequency += step)
            if (double const n = std::norm(component(samples, frequency)); n > best_norm) {
                best_norm = n;
                best = frequency;
            }
        return best;
    };
    double const near = best_within(200, 1500, 5);
    return best_within(near - 5, near + 5, 0.5);
}

// The first and the last 50 ms of what sounds louder than a twentieth of the peak.
struct Sound {
    std::span<double const> first;
    std::span<double const> last;
};

Sound sound_of(std::vector<double> const& samples) {
    double peak = 0;
    for (double sample : samples) peak = std::max(peak, std::abs(sample));
    auto const loud = [&](double sample) { return std::abs(sample) > peak / 20; };
    auto const onset = static_cast<std::size_t>(std::find_if(samples.begin(), samples.end(), loud) - samples.begin());
    auto const end = samples.size() - static_cast<std::size_t>(std::find_if(samples.rbegin(), samples.rend(), loud) - samples.rbegin());
    std::size_t const window = static_cast<std::size_t>(0.05 * RATE);
    if (peak == 0 || end < onset + window) return {};
    std::span<double const> all(samples);
    return { all.subspan(onset, window), all.subspan(end - window, window) };
}

class CuePlayer : public testing::Test {
protected:
    void SetUp() override {
        for (char const* mode : { "fail", "hang", "hold" }) fs::remove(dir / mode);
        ASSERT_TRUE(start_cue_player());
        // Out of any failure run that an earlier test in this process left.
        before = runs() + 1;
        play_cue("stop");
        ASSERT_TRUE(wait_for_play(before));
    }

    int runs() const {
        std::error_code ec;
        if (!fs::exists(dir / "count", ec)) return 0;
        auto const text = test::read_file(dir / "count");
        return text.empty() ? 0 : std::stoi(text);
    }
    fs::path play_path(int run) const { return dir / fmt::format("play-{}.wav", run); }
    bool wait_for_play(int run) const {
        return test::wait_until([&] { return fs::exists(play_path(run)); }, PLAY_WAIT);
    }
    Wav play(int run) const { return parse_wav(test::read_file(play_path(run))); }
    std::size_t lines() const {
        auto const text = errors.text();
        std::size_t count = 0;
        for (auto at = text.find(LINE); at != std::string::npos; at = text.find(LINE, at + 1)) ++count;
        return count;
    }
    bool wait_for_lines(std::size_t count, std::chrono::milliseconds limit = PLAY_WAIT) const {
        return test::wait_until([&] { return lines() >= count; }, limit);
    }
    // A running player waiting for its sound other than `other`; 0 when none came.
    pid_t wait_for_waiting(pid_t other = 0) const {
        pid_t found = 0;
        test::wait_until([&] {
            for (auto const& entry : fs::directory_iterator(dir)) {
                auto const name = entry.path().filename().string();
                if (!name.starts_with("waiting-")) continue;
                pid_t const pid = std::stoi(name.substr(8));
                if (pid != other && test::process_alive(pid)) found = pid;
            }
            return found != 0;
        }, PLAY_WAIT);
        return found;
    }
    // Lets a held run end, once it waits on the gate.
    bool open_gate() const {
        UniqueFd gate;
        test::wait_until([&] {
            gate.reset(::open((dir / "gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return static_cast<bool>(gate);
        }, PLAY_WAIT);
        return gate && ::write(gate.get(), "go\n", 3) == 3;
    }

    fs::path const dir = stand_in().dir.path();
    test::StderrFile errors;
    int before = 0;
};

TEST_F(CuePlayer, EachCueReachesThePlayerAloneAsAWavOfItsTones) {
    struct Case {
        char const* cue;
        double first;  // Hz
        double last;
    };
    Case const cases[] = { { "start", 660, 880 }, { "stop", 880, 620 }, { "cancel", 320, 320 }, { "other", 320, 320 } };
    int run = before;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cue);
        play_cue(c.cue);
        ASSERT_TRUE(wait_for_play(++run));
        auto const wav = play(run);
        ASSERT_EQ(wav.fault, "");
        auto const sound = sound_of(wav.samples);
        ASSERT_FALSE(sound.first.empty());
        EXPECT_NEAR(strongest(sound.first), c.first, 2);
        EXPECT_NEAR(strongest(sound.last), c.last, 2);
    }
    // The stand-in fails when its arguments are not those for a WAV on stdin; the run after the
    // last case shows that none of them did.
    play_cue("start");
    ASSERT_TRUE(wait_for_play(++run));
    EXPECT_EQ(lines(), 0u) << errors.text();
}

TEST_F(CuePlayer, CuesAskedWhileThePlayerIsBusySoundTogetherInOnePlay) {
    test::write_file(dir / "hold", "");
    play_cue("stop");
    ASSERT_TRUE(wait_for_play(before + 1));
    play_cue("start");
    play_cue("cancel");
    fs::remove(dir / "hold");
    ASSERT_TRUE(open_gate());
    ASSERT_TRUE(wait_for_play(before + 2));
    auto const wav = play(before + 2);
    ASSERT_EQ(wav.fault, "");
    auto const sound = sound_of(wav.samples);
    ASSERT_FALSE(sound.first.empty());
    EXPECT_GT(share_at(sound.first, 660), 0.1);
    EXPECT_GT(share_at(sound.first, 320), 0.1);
    // Alone, the stop cue holds neither.
    auto const stop = play(before + 1);
    auto const alone = sound_of(stop.samples);
    EXPECT_LT(share_at(alone.first, 320), 0.01);
    EXPECT_LT(share_at(alone.first, 660), 0.01);
}

TEST_F(CuePlayer, ARunOfFailuresSaysSoOnceWithThePlayersLastLineAndLaterCuesStillPlay) {
    test::write_file(dir / "fail", "aplay: main:831: audio open error: 接続が拒否されました\n");
    play_cue("start");
    ASSERT_TRUE(wait_for_lines(1)) << errors.text();
    EXPECT_NE(errors.text().find(std::string(LINE) + "aplay exit status 1: aplay: main:831: audio open error: 接続が拒否されました\n"),
        std::string::npos) << errors.text();
    EXPECT_EQ(errors.text().find("an earlier line"), std::string::npos);
    play_cue("stop");
    ASSERT_TRUE(wait_for_play(before + 2));
    fs::remove(dir / "fail");
    play_cue("cancel");
    ASSERT_TRUE(wait_for_play(before + 3));
    EXPECT_EQ(play(before + 3).fault, "");
    EXPECT_EQ(lines(), 1u) << errors.text();
    // After a success, a new failure says so again.
    test::write_file(dir / "fail", "aplay: pcm_write:2127: write error: 入出力エラーです\n");
    play_cue("start");
    ASSERT_TRUE(wait_for_lines(2)) << errors.text();
    EXPECT_NE(errors.text().find(std::string(LINE) + "aplay exit status 1: aplay: pcm_write:2127: write error: 入出力エラーです\n"),
        std::string::npos) << errors.text();
    fs::remove(dir / "fail");
    play_cue("stop");
    ASSERT_TRUE(wait_for_play(before + 5));
    auto const wav = play(before + 5);
    auto const sound = sound_of(wav.samples);
    ASSERT_FALSE(sound.first.empty());
    EXPECT_NEAR(strongest(sound.first), 880, 2);
    EXPECT_EQ(lines(), 2u) << errors.text();
}

TEST_F(CuePlayer, AHungPlayerIsKilledAndCuesThatWaitedForItAreDropped) {
    test::write_file(dir / "hang", "");
    play_cue("start");
    ASSERT_TRUE(wait_for_play(before + 1));
    auto const hung = std::stoi(test::read_file(dir / fmt::format("pid-{}", before + 1)));
    auto const asked = Clock::now();
    play_cue("cancel");
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
    fs::remove(dir / "hang");
    ASSERT_TRUE(test::wait_until([&] { return errors.text().find("aplay が 3 秒以内に終わりません") != std::string::npos; }, PLAY_WAIT))
        << errors.text();
    EXPECT_FALSE(test::process_alive(hung));
    play_cue("stop");
    ASSERT_TRUE(wait_for_play(before + 2));
    auto const wav = play(before + 2);
    auto const sound = sound_of(wav.samples);
    ASSERT_FALSE(sound.first.empty());
    EXPECT_NEAR(strongest(sound.first), 880, 2);
    EXPECT_LT(share_at(sound.first, 320), 0.01);
    EXPECT_EQ(lines(), 1u) << errors.text();
}

TEST_F(CuePlayer, APlayerWaitingAheadTakesTheNextCueAndOneOfAServerThatCameBackIsReplaced) {
    pid_t const first = wait_for_waiting();
    ASSERT_GT(first, 0);
    play_cue("start");
    ASSERT_TRUE(wait_for_play(before + 1));
    EXPECT_EQ(std::stoi(test::read_file(dir / fmt::format("pid-{}", before + 1))), first);
    // Another waits for the cue after; once the server is back it is replaced.
    pid_t const next = wait_for_waiting(first);
    ASSERT_GT(next, 0);
    renew_waiting_cue_player();
    pid_t const renewed = wait_for_waiting(next);
    ASSERT_GT(renewed, 0);
    EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(next); }, PLAY_WAIT));
    play_cue("stop");
    ASSERT_TRUE(wait_for_play(before + 2));
    EXPECT_EQ(std::stoi(test::read_file(dir / fmt::format("pid-{}", before + 2))), renewed);
    EXPECT_EQ(lines(), 0u) << errors.text();
}

TEST_F(CuePlayer, APlayerMissingFromPathCannotBeStartedAndIsFoundAgain) {
    // The player already waiting takes the next cue, and its outcome is the cue's; none can
    // start for the one after.
    ASSERT_GT(wait_for_waiting(), 0);
    fs::rename(stand_in().bin / "aplay", stand_in().bin / "aplay.off");
    play_cue("start");
    bool const played = wait_for_play(before + 1);
    bool const quiet = !wait_for_lines(1, std::chrono::milliseconds(300));
    play_cue("stop");
    bool const said = wait_for_lines(1);
    fs::rename(stand_in().bin / "aplay.off", stand_in().bin / "aplay");
    ASSERT_TRUE(played);
    EXPECT_TRUE(quiet) << errors.text();
    ASSERT_TRUE(said) << errors.text();
    EXPECT_NE(errors.text().find(std::string(LINE) + "aplay を起動できません: "), std::string::npos) << errors.text();
    play_cue("cancel");
    ASSERT_TRUE(wait_for_play(before + 2));
    auto const wav = play(before + 2);
    auto const sound = sound_of(wav.samples);
    ASSERT_FALSE(sound.first.empty());
    EXPECT_NEAR(strongest(sound.first), 320, 2);
    EXPECT_EQ(lines(), 1u) << errors.text();
}

}
}
