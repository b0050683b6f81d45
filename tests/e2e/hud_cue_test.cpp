// The cue tones, as the real binary plays them into a PulseAudio null sink: each start cue's first
// tone arrives whole, the first one after start included, and no web process holds a sound output.
#include "e2e/nolu_process.h"

#include "support/pulse.h"
#include "support/session_bus.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <thread>

namespace nolu::test {

void press_x_key(unsigned code, bool down);  // nolu_process.cpp

namespace {

constexpr unsigned RIGHT_ALT = 108;
constexpr std::size_t RATE = 48000;

// Goertzel: the energy at 660 Hz of a stretch of samples, per sample.
double energy_at_660(std::vector<double> const& samples) {
    double const coefficient = 2 * std::cos(2 * std::numbers::pi * 660 / RATE);
    double previous = 0;
    double before = 0;
    for (double sample : samples) {
        double const next = sample + coefficient * previous - before;
        before = previous;
        previous = next;
    }
    return (previous * previous + before * before - coefficient * previous * before) / static_cast<double>(samples.size());
}

// The start cue's first tone as the page means to play it: 660 Hz for 90 ms at gain 0.06, a
// 12 ms linear attack, then an exponential fall to 0.0001.
std::vector<double> whole_first_tone() {
    double const gain = 0.06, attack = 0.012, duration = 0.09;
    std::vector<double> samples;
    for (std::size_t i = 0; i < static_cast<std::size_t>(duration * RATE); ++i) {
        double const t = static_cast<double>(i) / RATE;
        double const level = t < attack ? gain * t / attack : gain * std::pow(0.0001 / gain, (t - attack) / (duration - attack));
        samples.push_back(level * std::sin(2 * std::numbers::pi * 660 * t));
    }
    return samples;
}

// The 660 Hz energy of the first sound within 3 s after sample `from`, against the whole first
// tone, each from 10 ms before its onset to 100 ms after it. A tone that lost its start begins
// later, so its stretch still holds all of it that was played. 0 when nothing sounds.
double start_cue_share(std::vector<std::int16_t> const& recorded, std::size_t from) {
    std::size_t const lead = RATE / 100;
    std::size_t const length = RATE / 10 + lead;
    std::size_t onset = from;
    while (onset < std::min(recorded.size(), from + 3 * RATE) && std::abs(recorded[onset]) <= 100)
        ++onset;
    if (onset < from + lead || onset + length > recorded.size())
        return 0;
    std::vector<double> heard;
    for (std::size_t i = onset - lead; i < onset - lead + length; ++i)
        heard.push_back(recorded[i] / 32768.0);
    std::vector<double> whole(lead, 0.0);
    for (double sample : whole_first_tone())
        whole.push_back(sample);
    whole.resize(length, 0.0);
    return energy_at_660(heard) / energy_at_660(whole);
}

std::vector<std::int16_t> read_samples(fs::path const& raw) {
    std::string const bytes = read_file(raw);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::size_t count_of(std::string const& text, std::string const& line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++count;
    return count;
}

// The threads of the web processes that would feed a sound output: GStreamer's WebAudio source
// task and PulseAudio's client loop ("threaded-ml").
std::vector<std::string> audio_threads(std::vector<pid_t> const& web) {
    std::vector<std::string> names;
    for (pid_t pid : web)
        for (auto const& thread : thread_times(pid))
            if (thread.name.starts_with("webaudio") || thread.name.starts_with("threaded-ml")) names.push_back(thread.name);
    return names;
}

}

TEST(HudCueE2E, EveryStartCuePlaysItsFirstToneWholeAndNoPageHoldsASoundOutput) {
#ifndef NOLU_E2E_LISTENERS_LOGGED
    GTEST_SKIP() << "the page's listeners are logged only by builds with NOLU_AUTOMATION";
#endif
    XServer x;
    SessionBus bus;
    PulseAudio pulse;
    // Sound feedback is on by default. No recognition engine: every dictation ends in an error.
    NoluProcess nolu(pulse.home(), { "--autostart" });
    ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[shell] hud がイベント recording-changed を待ち受けます")) << nolu.out() << nolu.err();
    auto const web = child_processes(nolu.pid(), "WebKitWebProces");
    ASSERT_FALSE(web.empty());
    XQuery query;
    auto const hud = query.wait_for("NOLU HUD");
    ASSERT_TRUE(hud);

    fs::path const raw = pulse.dir() / "monitor.raw";
    Service parec = Service::start({ "parec", "-d", PulseAudio::SOURCE, "--raw", "--format=s16le", "--rate=48000",
                                       "--channels=1", "--latency-msec=20", raw.string() },
        {}, pulse.dir() / "parec.log");
    ASSERT_TRUE(wait_until([&] { return fs::exists(raw) && fs::file_size(raw) > RATE / 5 * 2; }, std::chrono::seconds(10)))
        << read_file(pulse.dir() / "parec.log");

    // The first start cue since nolu started and two more, each once the one before has gone
    // quiet: its stop cue ends well inside the three seconds the error status keeps the HUD
    // mapped (without a compositing manager it is mapped only while it shows something).
    std::vector<std::size_t> presses;
    for (int dictation = 0; dictation < 3; ++dictation) {
        std::size_t const starts = count_of(nolu.out(), "[hotkey] ▶ 録音開始");
        std::size_t const errors = count_of(nolu.err(), "[transcribe] エラー: ");
        std::size_t const skips = count_of(nolu.out(), "[hotkey] （短すぎ/無音のためスキップ）");
        presses.push_back(fs::file_size(raw) / 2);
        press_x_key(RIGHT_ALT, true);
        ASSERT_TRUE(wait_until([&] { return count_of(nolu.out(), "[hotkey] ▶ 録音開始") > starts; }, std::chrono::seconds(30)))
            << nolu.out() << nolu.err();
        ASSERT_TRUE(wait_until([&] { return query.is_viewable(*hud); })) << nolu.out();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the length of the recording
        press_x_key(RIGHT_ALT, false);
        ASSERT_TRUE(wait_until(
            [&] {
                return count_of(nolu.err(), "[transcribe] エラー: ") > errors
                    || count_of(nolu.out(), "[hotkey] （短すぎ/無音のためスキップ）") > skips;
            },
            std::chrono::seconds(30)))
            << nolu.out() << nolu.err();
        ASSERT_TRUE(wait_until([&] { return !query.is_viewable(*hud); }, std::chrono::seconds(20))) << nolu.out();
    }

    parec.stop();

    auto const recorded = read_samples(raw);
    for (std::size_t i = 0; i < presses.size(); ++i)
        EXPECT_GT(start_cue_share(recorded, presses[i]), 0.8) << "start cue " << i + 1 << " of " << presses.size();
    EXPECT_EQ(audio_threads(web), std::vector<std::string> {});
}

}
