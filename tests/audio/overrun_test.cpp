// The capture's error path on a real PulseAudio stream. This binary's own snd_pcm_readi
// stands in front of ALSA's and can answer a chosen error once, as a device would on an
// overrun; every other read goes through to the device.
#include "audio/recorder/recorder.h"

#include "audio/stderr_file.h"
#include "support/pulse.h"
#include "support/support.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {
std::atomic<int> g_injected_error { 0 };
std::atomic<int> g_reads { 0 };
}

extern "C" snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
    using Read = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
    static Read const real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "snd_pcm_readi"));
    int const error = g_injected_error.exchange(0);
    ++g_reads;
    if (error != 0) return error;
    return real(pcm, buffer, size);
}

namespace nolu::audio {
namespace {

namespace fs = std::filesystem;

// A fresh null sink may take several seconds to deliver audio on a busy machine.
constexpr std::chrono::seconds STREAM_WAIT { 30 };

std::size_t recorded(RecorderState& state) {
    std::lock_guard lock(state.samples_mutex);
    return state.samples.size();
}

class CaptureErrors : public ::testing::Test {
protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        auto opened = open_capture(state);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(opened) << opened.error().message;
        stream.emplace(std::move(*opened));
        start_recording(*state);
        ASSERT_TRUE(test::wait_until([&] { return recorded(*state) > 0; }, STREAM_WAIT));
    }
    test::PulseAudio pulse;
    std::shared_ptr<RecorderState> state = std::make_shared<RecorderState>();
    std::optional<CaptureStream> stream;
};

TEST_F(CaptureErrors, AnOverrunIsRecoveredAndCaptureGoesOn) {
    testing::internal::CaptureStderr();
    g_injected_error = -EPIPE;
    ASSERT_TRUE(test::wait_until([] { return g_injected_error.load() == 0; }, STREAM_WAIT));
    std::size_t const after = recorded(*state);
    bool const goes_on = test::wait_until([&] { return recorded(*state) > after + state->sample_rate / 2; }, STREAM_WAIT);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(goes_on);
    EXPECT_EQ(err, "[audio] stream callback error: 入力のオーバーラン（取りこぼし）: Broken pipe\n");
}

// Between recordings the reader reads seldom and on its own; an overrun there is recovered too.
TEST_F(CaptureErrors, AnOverrunBetweenRecordingsIsRecoveredAndTheNextRecordingGetsAudio) {
    discard_recording(*state);
    // The first read after the discard sees no recording, so the next one is a read at rest.
    int const reads = g_reads;
    ASSERT_TRUE(test::wait_until([&] { return g_reads > reads; }, STREAM_WAIT));
    testing::internal::CaptureStderr();
    g_injected_error = -EPIPE;
    ASSERT_TRUE(test::wait_until([] { return g_injected_error.load() == 0; }, STREAM_WAIT));
    start_recording(*state);
    bool const goes_on = test::wait_until([&] { return recorded(*state) > state->sample_rate / 2; }, STREAM_WAIT);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(goes_on);
    EXPECT_EQ(err, "[audio] stream callback error: 入力のオーバーラン（取りこぼし）: Broken pipe\n");
}

// A read that says the device is gone ends that stream: the capture thread opens the device
// again, says so once each way, and the running recording goes on.
TEST(CaptureReconnect, ADeviceThatIsGoneIsOpenedAgainAndTheRecordingGoesOn) {
    test::PulseAudio pulse;
    auto state = std::make_shared<RecorderState>();
    testing::internal::CaptureStdout();
    std::jthread capture([&](std::stop_token stop) { capture_loop(state, stop); });
    ASSERT_TRUE(test::wait_until([&] { return wait_for_capture(*state, std::chrono::milliseconds(0)); }, STREAM_WAIT));
    start_recording(*state);
    ASSERT_TRUE(test::wait_until([&] { return recorded(*state) > 0; }, STREAM_WAIT));

    test::StderrFile err;
    g_injected_error = -ENODEV;
    ASSERT_TRUE(test::wait_until([] { return g_injected_error.load() == 0; }, STREAM_WAIT));
    ASSERT_TRUE(err.wait_for("[audio] 入力デバイスに再接続しました")) << err.text();
    std::size_t const after = recorded(*state);
    EXPECT_TRUE(test::wait_until([&] { return recorded(*state) > after + state->sample_rate / 2; }, STREAM_WAIT));
    capture.request_stop();
    capture.join();
    testing::internal::GetCapturedStdout();
    err.restore();
    EXPECT_EQ(err.text(),
        "[audio] 入力デバイスとの接続が切れました（再接続を試みます）: 入力を再開できません: No such device\n"
        "[audio] 入力デバイスに再接続しました: device=default rate=44100Hz\n");
}

}
}
