#include "audio/recorder/recorder.h"

#include "audio/stderr_file.h"
#include "support/pulse.h"
#include "storage/event_log.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace nolu::audio {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t recorded(RecorderState& state) {
    std::lock_guard lock(state.samples_mutex);
    return state.samples.size();
}

struct Wav {
    std::string header;
    std::vector<std::int16_t> samples;
};

Wav read_wav(fs::path const& path) {
    std::string const bytes = test::read_file(path);
    Wav wav;
    wav.header = bytes.substr(0, 44);
    wav.samples.resize((bytes.size() - 44) / 2);
    std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
    return wav;
}

// RMS of [from, to) seconds, on the -1..1 scale.
double rms(Wav const& wav, double from, double to) {
    auto const begin = static_cast<std::size_t>(from * 16000);
    auto const end = std::min(static_cast<std::size_t>(to * 16000), wav.samples.size());
    double sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += std::pow(wav.samples[i] / 32767.0, 2);
    return end > begin ? std::sqrt(sum / static_cast<double>(end - begin)) : 0.0;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The stream opened with its start-up line kept off stdout, once buffers flow (a fresh null
// sink renders its first block late); nothing when it did not open or nothing came.
std::optional<CaptureStream> open_flowing_capture(std::shared_ptr<RecorderState> const& state) {
    testing::internal::CaptureStdout();
    auto stream = open_capture(state);
    testing::internal::GetCapturedStdout();
    if (!stream) {
        ADD_FAILURE() << stream.error().message;
        return std::nullopt;
    }
    start_recording(*state);
    bool const flows = test::wait_until([&] { return recorded(*state) > 0; }, std::chrono::seconds(30));
    discard_recording(*state);
    if (!flows) return std::nullopt;
    return std::move(*stream);
}

// Voluntary context switches of this process's thread `name`: each is one wake-up from a wait.
long wake_ups_of(std::string const& name) {
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        if (test::read_file(task.path() / "comm") != name + "\n") continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1;
}

// User and system time of the whole process, in clock ticks.
long cpu_ticks() {
    std::string const stat = test::read_file("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST(RealCapture, RecordsSpeechFromTheDefaultSourceAsSixteenKilohertzWav) {
    test::PulseAudio pulse;
    test::TempDir tmp;
    test::ScopedEnv env;
    env.set("TMPDIR", tmp.path().string());
    fs::path const speech = pulse.render_speech("the quick brown fox jumps over the lazy dog");

    auto state = std::make_shared<RecorderState>();
    testing::internal::CaptureStdout();
    auto stream = open_capture(state);
    std::string const out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stream) << stream.error().message;
    // ALSA "default" through PulseAudio offers stereo float at 44.1 kHz.
    EXPECT_EQ(out, "[audio] device=default rate=44100Hz ch=2 fmt=F32（常時オープン）\n");
    std::uint32_t const rate = state->sample_rate.load();
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(read_device_name(*state), "default");
    EXPECT_EQ(storage::recent_events().back(), "audio: device=default rate=44100Hz ch=2");

    // A fresh null sink renders its first block late; wait until buffers flow.
    start_recording(*state);
    ASSERT_TRUE(test::wait_until([&] { return recorded(*state) > 0; }));
    discard_recording(*state);

    test::RecordingAppHandle app;
    std::jthread emitter([&](std::stop_token stop) { audio_level_emitter(app, state, stop); });
    // Buffers keep arriving while idle, but nothing is kept and nothing is emitted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recorded(*state), 0u);
    EXPECT_TRUE(app.payloads("audio-level").empty());

    auto const started = Clock::now();
    start_recording(*state);
    ASSERT_TRUE(app.wait_for("audio-level", 1, std::chrono::seconds(2)));
    ASSERT_TRUE(test::wait_until([&] { return recorded(*state) >= rate / 2; }));  // half a second of silence
    double const speech_from = seconds_between(started, Clock::now());
    pulse.play(speech);
    double const speech_to = seconds_between(started, Clock::now());
    std::size_t const before_tail = recorded(*state);
    ASSERT_TRUE(test::wait_until([&] { return recorded(*state) >= before_tail + rate / 2; }));
    state->recording = false;
    double const held = seconds_between(started, Clock::now());

    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let a last period's event land
    std::size_t const emitted = app.payloads("audio-level").size();
    EXPECT_GE(emitted, static_cast<std::size_t>(held / 0.033 / 2));
    bool heard = false;
    for (auto const& payload : app.payloads("audio-level")) heard |= std::stod(payload) > 0.01;
    EXPECT_TRUE(heard);

    auto saved = stop_and_save(*state);
    ASSERT_TRUE(saved);
    Wav const wav = read_wav(saved->path);
    auto const expected_header = wav_header(static_cast<std::uint32_t>(wav.samples.size() * 2));
    EXPECT_EQ(wav.header, std::string(expected_header.begin(), expected_header.end()));
    double const length = static_cast<double>(wav.samples.size()) / 16000;
    EXPECT_NEAR(length, held, held * 0.05) << "speech " << speech_from << "-" << speech_to;

    // The null sink is silent between sounds; a buffer may run a period (0.1 s) behind.
    EXPECT_LT(rms(wav, 0.0, speech_from - 0.15), 0.001);
    EXPECT_GT(rms(wav, speech_from + 0.3, speech_to - 0.3), 0.02);
    EXPECT_LT(rms(wav, speech_to + 0.3, length), 0.001);

    // Nothing more is emitted once the recording has stopped.
    app.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(app.payloads("audio-level").empty());
}

// Between recordings the reader leaves the device alone and takes its backlog about once a
// second. A recording must still hold the audio from its start on and no more than about a
// period (0.1 s) from before it, and take it in short buffers. The rests differ so that the
// starts fall at different points of the reader's wait; the longest outlasts the buffer.
TEST(RealCapture, ARecordingAfterARestHoldsTheAudioFromItsStartAndAtMostAPeriodBefore) {
    using namespace std::chrono_literals;
    test::PulseAudio pulse;
    auto state = std::make_shared<RecorderState>();
    auto stream = open_flowing_capture(state);
    ASSERT_TRUE(stream);

    double const rate = state->sample_rate.load();
    testing::internal::CaptureStderr();
    for (auto const rest : { 1300ms, 1700ms, 2500ms }) {
        SCOPED_TRACE(rest.count());
        std::this_thread::sleep_for(rest);
        auto const started = Clock::now();
        start_recording(*state);
        // Audio held against the time since the start: the lower bound waits, since a
        // reader that falls behind catches up while lost audio never comes back.
        auto held_from_start = [&] {
            double const now = seconds_between(started, Clock::now());
            return static_cast<double>(recorded(*state)) / rate >= now - 0.25;
        };
        auto at_most_a_period_before = [&] {
            double const held = static_cast<double>(recorded(*state)) / rate;
            double const now = seconds_between(started, Clock::now());
            EXPECT_LE(held, now + 0.2) << "audio from before the start";
        };
        ASSERT_TRUE(test::wait_until([&] { return recorded(*state) > 0; }, 5s));
        at_most_a_period_before();
        std::size_t steps = 0, last = recorded(*state);
        while (seconds_between(started, Clock::now()) < 0.7) {
            std::this_thread::sleep_for(5ms);
            std::size_t const now = recorded(*state);
            steps += now != last;
            last = now;
        }
        EXPECT_GE(steps, 3u) << "buffers while recording come about every 0.1 s";
        at_most_a_period_before();
        EXPECT_TRUE(test::wait_until(held_from_start, 2s)) << "audio lost after the start";
        discard_recording(*state);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no overrun nor error
}

// The reader returns to its seldom reads once a recording has stopped: at rest after a
// recording it wakes about as often as before one, not at every period.
TEST(RealCapture, TheReaderRestsAgainAfterARecording) {
    using namespace std::chrono_literals;
    test::PulseAudio pulse;
    auto state = std::make_shared<RecorderState>();
    testing::internal::CaptureStdout();
    auto stream = open_capture(state);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stream) << stream.error().message;

    auto wake_ups_at_rest = [] {
        std::this_thread::sleep_for(300ms);  // the read that sees a recording stopped
        long const first = wake_ups_of("nolu-capture");
        std::this_thread::sleep_for(3s);
        return wake_ups_of("nolu-capture") - first;
    };
    long const before = wake_ups_at_rest();  // no recording yet
    start_recording(*state);
    ASSERT_TRUE(test::wait_until([&] { return recorded(*state) >= state->sample_rate / 2; }, 30s));
    discard_recording(*state);
    long const after = wake_ups_at_rest();
    EXPECT_GT(before, 0);
    // Watching the device would wake it ten times a second or more.
    EXPECT_LE(after, 2 * before + 4) << "before " << before;
}

TEST(CaptureFailure, MissingCardLeavesTheRecorderWithoutCaptureAndTriesAgain) {
    using namespace std::chrono_literals;
    test::TempDir home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string());
    test::write_asoundrc(home.path(), "  type hw\n  card 7");
    auto state = std::make_shared<RecorderState>();

    test::StderrFile err;
    std::jthread capture([&](std::stop_token stop) { audio_thread(state, stop); });
    ASSERT_TRUE(err.wait_for("（マイク確認は Windows 実機で）\n")) << err.text();
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(wait_for_capture(*state, 10s));  // an attempt at once, which fails too
        start_recording(*state);
        state->recording = false;
        EXPECT_FALSE(stop_and_save(*state));
    }
    capture.request_stop();
    capture.join();
    err.restore();
    // One line for the failure, none for the attempts after it (not even ALSA's own).
    std::string const text = err.text();
    EXPECT_TRUE(text.starts_with("[audio] ストリーム起動失敗: 入力デバイス \"default\" を開けません: ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(read_device_name(*state), "（未取得）");
    EXPECT_EQ(state->sample_rate.load(), 16000u);
}

// PulseAudio killed and started again: at rest, during a recording, and before the capture
// starts. One line says the device is lost, one that it is back; while it is gone nothing
// spins; and the first recording after it is back gets audio.
TEST(CaptureReconnect, APulseAudioThatDiesAndComesBackIsUsedAgain) {
    using namespace std::chrono_literals;
    enum class Death { AtRest, WhileRecording, BeforeTheStart };
    std::string const lost = "[audio] 入力デバイスとの接続が切れました（再接続を試みます）: 入力を再開できません: Input/output error\n";
    std::string const absent =
        "[audio] ストリーム起動失敗: 入力デバイス \"default\" を開けません: Connection refused（マイク確認は Windows 実機で）\n";
    std::string const back = "[audio] 入力デバイスに再接続しました: device=default rate=44100Hz\n";
    struct Case {
        char const* name;
        Death death;
        std::string const& first_line;
    };
    Case const cases[] = {
        { "at rest", Death::AtRest, lost },
        { "while recording", Death::WhileRecording, lost },
        { "before the start", Death::BeforeTheStart, absent },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::PulseAudio pulse;
        if (c.death == Death::BeforeTheStart) pulse.kill();
        auto state = std::make_shared<RecorderState>();
        test::StderrFile err;
        testing::internal::CaptureStdout();
        std::jthread capture([&](std::stop_token stop) { audio_thread(state, stop); });
        if (c.death != Death::BeforeTheStart) {
            ASSERT_TRUE(test::wait_until([&] { return wait_for_capture(*state, 0ms); }, 30s));
            start_recording(*state);
            ASSERT_TRUE(test::wait_until([&] { return recorded(*state) > 0; }, 30s));
            if (c.death == Death::AtRest) {
                discard_recording(*state);
                std::this_thread::sleep_for(300ms);  // the reader takes up its rest after the next period
            }
            pulse.kill();
        }
        ASSERT_TRUE(err.wait_for(c.first_line)) << err.text();

        long const ticks = cpu_ticks();
        std::this_thread::sleep_for(2s);
        // A busy loop takes a whole core: 200 ticks.
        EXPECT_LT(cpu_ticks() - ticks, 20);
        EXPECT_FALSE(wait_for_capture(*state, 10s));

        discard_recording(*state);
        pulse.start();
        EXPECT_TRUE(wait_for_capture(*state, 10s));
        start_recording(*state);
        EXPECT_TRUE(test::wait_until([&] { return recorded(*state) >= state->sample_rate / 2; }, 30s));
        capture.request_stop();
        capture.join();
        testing::internal::GetCapturedStdout();
        err.restore();
        EXPECT_EQ(err.text(), c.first_line + back);
    }
}

}
}

namespace nolu::audio {
namespace {

std::uint64_t device_opens(RecorderState& state) {
    std::lock_guard lock(state.capture_mutex);
    return state.device_opens;
}

bool is_capturing(RecorderState& state) {
    std::lock_guard lock(state.capture_mutex);
    return state.is_capturing;
}

}

// While the server is gone the wait between attempts doubles up to its top; a stream that
// lived long enough starts the waits afresh when it is lost.
TEST(CaptureReconnect, TheWaitGrowsWhileTheDeviceIsGoneAndStartsAgainAfterASteadyStream) {
    using namespace std::chrono_literals;
    RetryWaits const waits { .first = 50ms, .last = 800ms, .steady = 1500ms };
    test::PulseAudio pulse;
    pulse.kill();
    auto state = std::make_shared<RecorderState>();
    test::StderrFile err;
    testing::internal::CaptureStdout();
    std::jthread capture([&](std::stop_token stop) { capture_loop(state, stop, waits); });
    ASSERT_TRUE(test::wait_until([&] { return device_opens(*state) > 0; }, 30s));
    auto const first = Clock::now();
    // Attempts at 0, 0.05, 0.15, 0.35, 0.75, 1.55 and 2.35 s: seven in 3 s, against sixty at the first wait.
    std::this_thread::sleep_until(first + 3s);
    std::uint64_t const gone = device_opens(*state);
    EXPECT_GE(gone, 5u);
    EXPECT_LE(gone, 10u);

    pulse.start();
    ASSERT_TRUE(wait_for_capture(*state, 10s));
    std::this_thread::sleep_for(waits.steady + 500ms);  // the stream lives past steady
    std::uint64_t const before = device_opens(*state);
    std::uint64_t lost = 0;
    {
        std::lock_guard lock(state->capture_mutex);
        lost = state->streams_lost;
    }
    pulse.kill();
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(state->capture_mutex);
        return state->streams_lost > lost;
    }, 30s));
    auto const loss = Clock::now();
    // Afresh: attempts 0.05, 0.15 and 0.35 s after the loss; at the grown wait the third would
    // come 2.4 s after it.
    ASSERT_TRUE(test::wait_until([&] { return device_opens(*state) >= before + 3; }, 30s));
    EXPECT_LT(seconds_between(loss, Clock::now()), 1.2);
    capture.request_stop();
    capture.join();
    testing::internal::GetCapturedStdout();
}

// A recording held while the server is gone tries the device at the first wait: speech after
// the server's return is heard, however long the wait had grown.
TEST(CaptureReconnect, AHeldRecordingTakesUpTheDeviceSoonAfterItsReturn) {
    using namespace std::chrono_literals;
    RetryWaits const waits { .first = 100ms, .last = 4000ms, .steady = 30s };
    test::PulseAudio pulse;
    pulse.kill();
    auto state = std::make_shared<RecorderState>();
    test::StderrFile err;
    testing::internal::CaptureStdout();
    std::jthread capture([&](std::stop_token stop) { capture_loop(state, stop, waits); });
    // Waits of 0.1, 0.2, 0.4 and 0.8 s have passed: the next is 1.6 s.
    ASSERT_TRUE(test::wait_until([&] { return device_opens(*state) >= 5; }, 30s));
    EXPECT_FALSE(wait_for_capture(*state, 1s));  // the key press's attempt
    start_recording(*state);
    pulse.start();
    auto const back = Clock::now();
    ASSERT_TRUE(test::wait_until([&] { return is_capturing(*state); }, 30s));
    EXPECT_LT(seconds_between(back, Clock::now()), 0.8);
    EXPECT_TRUE(test::wait_until([&] { return recorded(*state) > 0; }, 30s));
    capture.request_stop();
    capture.join();
    testing::internal::GetCapturedStdout();
}

}
