// The capture's error path on a real PulseAudio stream. This binary's own snd_pcm_readi
// stands in front of ALSA's and can answer a chosen error once, as a device would on an
// overrun; every other read goes through to the device.
#include "audio/recorder/recorder.h"

#include "core/unique_fd.h"
#include "support/pulse.h"
#include "support/support.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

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

TEST_F(CaptureErrors, ADeviceThatIsGoneEndsTheCapture) {
    // Standard error goes to a file for the whole wait, so no line can fall between two captures.
    test::TempDir dir;
    fs::path const log = dir / "stderr.txt";
    std::fflush(stderr);
    UniqueFd saved(::dup(STDERR_FILENO));
    {
        UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        ::dup2(file.get(), STDERR_FILENO);
    }
    g_injected_error = -ENODEV;
    bool const consumed = test::wait_until([] { return g_injected_error.load() == 0; }, STREAM_WAIT);
    bool const ended = test::wait_until([&] {
        return test::read_file(log).find("入力を再開できません") != std::string::npos;
    }, STREAM_WAIT);
    ::dup2(saved.get(), STDERR_FILENO);
    std::string const err = test::read_file(log);
    ASSERT_TRUE(consumed);
    ASSERT_TRUE(ended) << err;
    EXPECT_NE(err.find("[audio] stream callback error: 入力の読み取りに失敗: No such device\n"), std::string::npos) << err;
    stream.reset();  // the reader has ended; dropping the stream still works
}

}
}
