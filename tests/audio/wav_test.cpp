/*
 * Tests how stop_and_save turns a RecorderState's float samples into a 16 kHz mono 16-bit WAV
 * named nolu_last.wav, when it writes nothing or refuses, and which folder it picks. The WavFile
 * fixture points TMPDIR at a fresh TempDir, so expected_path is where a save lands; fill loads a
 * state, and each save empties it. wav_header, to_pcm16 and resample_to_16k are also tested on
 * their own. The later tests cover links, FIFOs, folders and other users' files in the way, the
 * fallback folder without TMPDIR, a relative TMPDIR, and a second save that must wait while the
 * first result is still held.
 */
#include "audio/recorder/recorder.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace nolu::audio {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Skips the 44-byte header and copies the rest as int16 in host byte order; halving the size drops
// an odd trailing byte.
std::vector<std::int16_t> wav_samples(std::string const& bytes) {
    std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

// A recorder at `rate` holding `count` samples of `value`.
void fill(RecorderState& state, std::uint32_t rate, std::size_t count, float value = 0.25f) {
    // Replaces any earlier samples, so one state can be refilled for each case or each save.
    state.sample_rate = rate;
    state.samples.assign(count, value);
}

class WavFile : public ::testing::Test {
protected:
    // Every save in a WavFile test then writes into this test's own folder, never a shared one.
    void SetUp() override { env.set("TMPDIR", dir.path().string()); }
    fs::path expected_path() const { return dir / "nolu_last.wav"; }
    TempDir dir;
    ScopedEnv env;
    RecorderState state;
};

TEST_F(WavFile, ShorterThanASeventhOfASecondWritesNothing) {
    struct Case { std::uint32_t rate; std::size_t samples; bool saved; };
    // The cases show the boundary is rate / 7 in integer division: 44100 / 7 = 6300, 48000 / 7 =
    // 6857 (from 6857.1), 16000 / 7 = 2285 (from 2285.7). A count equal to that quotient is saved.
    Case const cases[] = {
        { 44100, 6299, false }, { 44100, 6300, true },
        { 48000, 6856, false }, { 48000, 6857, true },
        { 16000, 2284, false }, { 16000, 2285, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.samples));
        fs::remove(expected_path());
        fill(state, c.rate, c.samples);
        auto saved = stop_and_save(state);
        EXPECT_EQ(saved.has_value(), c.saved);
        EXPECT_FALSE(saved.failure);  // a short recording is no failure
        EXPECT_EQ(fs::exists(expected_path()), c.saved);
        // The samples are cleared and their memory released whether or not a file was written.
        EXPECT_TRUE(state.samples.empty());
        EXPECT_EQ(state.samples.capacity(), 0u);
    }
}

TEST_F(WavFile, WritesSixteenKilohertzMonoWithACompleteHeader) {
    fill(state, 16000, 2285, 0.5f);
    state.samples[0] = 1.0f;
    // Just below -1, so it clamps and comes out as -32767, not -32768.
    state.samples[1] = -32768.0f / 32767.0f;  // what an I16 -32768 becomes
    state.samples[2] = std::numeric_limits<float>::quiet_NaN();
    auto saved = stop_and_save(state);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->path, expected_path());
    std::string const bytes = test::read_file(saved->path);
    // At 16 kHz no resampling happens, so each input sample becomes exactly one 2-byte sample.
    ASSERT_EQ(bytes.size(), 44u + 2 * 2285);
    auto const header = wav_header(2 * 2285);
    EXPECT_EQ(bytes.substr(0, 44), std::string(header.begin(), header.end()));
    auto const samples = wav_samples(bytes);
    EXPECT_EQ(samples[0], 32767);
    EXPECT_EQ(samples[1], -32767);
    EXPECT_EQ(samples[2], 0);
    EXPECT_EQ(samples[3], 16383);  // 16 kHz input is written without interpolation
    struct stat status {};
    ASSERT_EQ(::stat(saved->path.c_str(), &status), 0);
    // Only the owner may read or write the saved recording.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(WavHeader, HoldsTheCanonicalFields) {
    auto const header = wav_header(4);
    // Compared byte for byte, so both the field order and the little-endian layout of each field
    // count.
    std::uint8_t const expected[44] = {
        'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0,
    };
    EXPECT_EQ(std::memcmp(header.data(), expected, 44), 0);
}

TEST(Pcm16, ClampsScalesAndTruncates) {
    struct Case { float sample; std::int16_t expected; };
    // Samples are scaled by 32767 and truncated toward zero: 0.99999 × 32767 = 32766.67 gives
    // 32766. Values past ±1 and infinity clamp, NaN gives 0, and -1 gives -32767, so -32768 is
    // never written.
    Case const cases[] = {
        { 1.0f, 32767 }, { -1.0f, -32767 }, { 1.5f, 32767 }, { -1.5f, -32767 }, { 0.99999f, 32766 },
        { 0.0f, 0 }, { std::numeric_limits<float>::quiet_NaN(), 0 },
        { std::numeric_limits<float>::infinity(), 32767 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sample);
        EXPECT_EQ(to_pcm16(c.sample), c.expected);
    }
}

TEST(Resample, LinearInterpolationToSixteenKilohertz) {
    struct Case { std::uint32_t rate; std::size_t input; std::size_t output; };
    // Output length is the input length times 16000 / rate, truncated. 6300 at 44100 Hz gives
    // 2285.7, so 2285. 1142 at 8000 Hz doubles to 2284. 16 kHz input keeps its length.
    Case const cases[] = { { 44100, 44100, 16000 }, { 44100, 6300, 2285 }, { 8000, 1142, 2284 },
        { 48000, 2880000, 960000 }, { 16000, 100, 100 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.input));
        std::vector<float> ramp(c.input);
        // Only the sizes are checked; the ramp wraps every 1000 samples so its values stay small.
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 1000) / 1000.0f;
        EXPECT_EQ(resample_to_16k(ramp, c.rate).size(), c.output);
    }
}

TEST(Resample, UpsamplingInterpolatesAndRepeatsTheLastSample) {
    std::vector<float> input(1142);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
    auto const output = resample_to_16k(input, 8000);
    ASSERT_EQ(output.size(), 2284u);
    // At 8000 Hz each output step is half an input step, so odd outputs fall midway between two
    // inputs, as 0.5 does here.
    EXPECT_EQ(output[0], 0.0f);
    EXPECT_EQ(output[1], 0.5f);
    EXPECT_EQ(output[2], 1.0f);
    EXPECT_EQ(output[2283], 1141.0f);  // both neighbours clamp to the last input
}

TEST_F(WavFile, IsNeverWrittenThroughALinkOrIntoAnotherFile) {
    TempDir elsewhere;
    fs::path const target = elsewhere / "victim";
    test::write_file(target, "keep");
    // A link at the save path leads into another folder; the save must fail and leave the target's
    // "keep" untouched.
    fs::create_symlink(target, expected_path());
    fill(state, 16000, 4000);
    testing::internal::CaptureStderr();
    auto refused = stop_and_save(state);
    EXPECT_FALSE(refused);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio] WAV書き出し失敗: "), std::string::npos) << err;
    // The caller gets the failure to show.
    EXPECT_EQ(refused.failure, "録音の保存に失敗: シンボリックリンクには書き込みません: " + expected_path().string());
    EXPECT_EQ(test::read_file(target), "keep");

    // A FIFO must not block the save, and a directory is no file to write.
    fs::remove(expected_path());
    // Opening a FIFO for writing would wait for a reader, which is why this case checks that the
    // save returns at all.
    ASSERT_EQ(::mkfifo(expected_path().c_str(), 0600), 0);
    fill(state, 16000, 4000);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(stop_and_save(state));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[audio] WAV書き出し失敗: "), std::string::npos);
    fs::remove(expected_path());
    fs::create_directory(expected_path());
    fill(state, 16000, 4000);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(stop_and_save(state));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[audio] WAV書き出し失敗: "), std::string::npos);
}

TEST_F(WavFile, TakesOverOnlyAFileOfThisUser) {
    // A larger, group-readable file of the same user: the save takes it over, cuts it to the new
    // length and makes it 0600.
    test::write_file(expected_path(), std::string(100000, 'x'));
    fs::permissions(expected_path(), fs::perms(0644));
    fill(state, 16000, 4000);
    auto saved = stop_and_save(state);
    ASSERT_TRUE(saved);
    EXPECT_EQ(fs::file_size(expected_path()), 44u + 8000);  // truncated, not overwritten in place
    EXPECT_EQ(fs::status(expected_path()).permissions(), fs::perms(0600));
    saved.reset();

    // Handing the file to uid 65534 needs root, so the other-user check runs only as root.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the file to another user";
    ASSERT_EQ(::chown(expected_path().c_str(), 65534, 65534), 0);
    fill(state, 16000, 4000);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(stop_and_save(state));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("他のユーザーのファイルです"), std::string::npos);
    EXPECT_EQ(fs::file_size(expected_path()), 44u + 8000);
}

// Without TMPDIR the file must not sit in /tmp itself, where the first user's file shuts out
// every other user. Every case here shares the one folder in /tmp, so they run in one test.
TEST(WavFolder, WithoutTmpdirTheFileIsInAFolderOfTheUsersOwn) {
    ScopedEnv env;
    env.unset("TMPDIR");
    RecorderState state;
    auto save = [&]() {
        fill(state, 16000, 4000);
        testing::internal::CaptureStderr();
        auto saved = stop_and_save(state);
        testing::internal::GetCapturedStderr();
        return saved;
    };

    TempDir runtime;
    // An owner-only runtime folder is accepted, and the file goes there.
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    {
        auto saved = save();
        ASSERT_TRUE(saved) << *saved.failure;
        EXPECT_EQ(saved->path, runtime / "nolu_last.wav");
    }

    fs::path const shared = fs::path("/tmp") / ("nolu-" + std::to_string(::geteuid()));
    // symlink_status makes a link, even a dangling one, count as already there, so the test never
    // removes what it did not make.
    bool const existed = fs::exists(fs::symlink_status(shared));
    // Removed again when this test made it, however the test ends.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            if (!path.empty()) fs::remove_all(path, ignored);
        }
    } const cleanup { existed ? fs::path() : shared };
    std::error_code ignored;
    TempDir open_runtime;
    // Readable by others, so it must be refused like an unset, relative or missing value.
    fs::permissions(open_runtime.path(), fs::perms(0755), fs::perm_options::replace);
    struct Runtime { char const* name; std::optional<std::string> value; };
    Runtime const unusable[] = { { "unset", std::nullopt }, { "readable by others", open_runtime.path().string() },
        { "relative", "runtime" }, { "missing", (runtime / "gone").string() } };
    for (auto const& c : unusable) {
        SCOPED_TRACE(c.name);
        if (c.value) env.set("XDG_RUNTIME_DIR", *c.value);
        else env.unset("XDG_RUNTIME_DIR");
        // When this test made the folder, each case loosens it first, so the 0700 checked below
        // shows the save tightening it again. The error is ignored because before the first save
        // the folder may not exist yet.
        if (!existed) fs::permissions(shared, fs::perms(0755), fs::perm_options::replace, ignored);
        auto saved = save();
        ASSERT_TRUE(saved) << *saved.failure;
        EXPECT_EQ(saved->path, shared / "nolu_last.wav");
        struct stat status {};
        ASSERT_EQ(::lstat(shared.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_uid, ::geteuid());
        EXPECT_EQ(status.st_mode & 07777, 0700u);  // made owner-only, also when it was not
    }

    // Needs root to chown, and needs a folder this test made so a real one is never replaced.
    if (!existed && ::geteuid() == 0) {
        // Someone else's folder, or a link, in its place: the save fails and says why.
        fs::remove_all(shared);
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms(0777), fs::perm_options::replace);
        ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
        auto refused = save();
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.failure, "録音の保存に失敗: 他のユーザーのフォルダです: " + shared.string());
        EXPECT_FALSE(fs::exists(shared / "nolu_last.wav"));
        fs::remove_all(shared);
        // A link to an owner-only folder is still refused, since the path itself is no folder.
        fs::create_directory_symlink(runtime.path(), shared);
        refused = save();
        EXPECT_EQ(refused.failure, "録音の保存に失敗: フォルダではありません: " + shared.string());
    }
}

TEST_F(WavFile, PathIsAbsoluteWhenTmpdirIsRelative) {
    ScopedEnv cwd_env;
    fs::path const old_cwd = fs::current_path();
    // The relative TMPDIR resolves against this folder; the old directory is restored before any
    // assertion can end the test.
    fs::current_path(dir.path());
    fs::create_directory(dir / "rel");
    cwd_env.set("TMPDIR", "rel");
    fill(state, 16000, 4000);
    auto saved = stop_and_save(state);
    fs::current_path(old_cwd);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->path.is_absolute());
    EXPECT_EQ(saved->path, dir / "rel" / "nolu_last.wav");
}

TEST_F(WavFile, ASecondSaveWaitsUntilTheFirstIsReleased) {
    fill(state, 16000, 4000, 0.25f);
    // While this result is held, a second save of the same file must wait.
    auto first = stop_and_save(state);
    ASSERT_TRUE(first);

    RecorderState other;
    fill(other, 16000, 4000, -0.25f);
    std::atomic<bool> second_done = false;
    std::thread second([&] {
        auto saved = stop_and_save(other);
        second_done = true;
    });
    // The second save has taken its samples but must not touch the file yet.
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(other.samples_mutex);
        return other.samples.empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_done.load());
    // 0.25 × 32767 = 8191.75, truncated to 8191; the file still holds the first save.
    EXPECT_EQ(wav_samples(test::read_file(first->path))[0], 8191);
    // Releasing the first result lets the blocked second save go on and overwrite the file with
    // -8191.
    first.reset();
    second.join();
    EXPECT_TRUE(second_done.load());
    EXPECT_EQ(wav_samples(test::read_file(expected_path()))[0], -8191);
}

}
}
