/*
 * These tests cover how raw capture buffers become the recorder's mono samples and level meter.
 * Integer samples are first scaled to floats; process_samples then averages each whole interleaved
 * frame into one mono value. The level is set to the RMS of those values, and they are appended to
 * the shared samples vector only while the state is recording. The on_input_* callbacks convert
 * their format and then mix, and a LevelOnly delivery updates the meter without recording.
 * start_recording and discard_recording set the recording flag and empty the storage, one keeping
 * its capacity and the other releasing it.
 */
#include "audio/recorder/recorder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nolu::audio {
namespace {

// I16 divides by 32767, so -32768 lands just below -1. U16 maps v to v/65535*2-1, so 32768 is
// slightly above zero rather than exactly zero.
TEST(SampleConversion, SixteenBitFormatsMapOntoMinusOneToOne) {
    struct Case { char const* name; float got; float expected; };
    Case const cases[] = {
        { "I16 -32768", i16_to_float(-32768), -32768.0f / 32767.0f },  // -1.0000305, below -1
        { "I16 32767", i16_to_float(32767), 1.0f },
        { "I16 0", i16_to_float(0), 0.0f },
        { "U16 0", u16_to_float(0), -1.0f },
        { "U16 65535", u16_to_float(65535), 1.0f },
        { "U16 32768", u16_to_float(32768), 32768.0f / 65535.0f * 2.0f - 1.0f },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
    EXPECT_LT(i16_to_float(-32768), -1.0f);
}

// Frames of `channels` values are averaged, and a trailing partial frame is ignored. For the
// stereo case, (0.2,0.4) gives 0.3 and (-0.5,-0.5) gives -0.5, so the level is
// sqrt((0.09+0.25)/2), about 0.412.
TEST(ProcessSamples, MixesWholeFramesAndMeasuresTheirLevel) {
    struct Case {
        char const* name;
        std::vector<float> buffer;
        std::uint16_t channels;
        std::vector<float> mono;
        float level;
    };
    Case const cases[] = {
        { "stereo, fifth sample ignored", { 0.2f, 0.4f, -0.5f, -0.5f, 0.9f }, 2, { 0.3f, -0.5f },
            std::sqrt((0.3f * 0.3f + 0.25f) / 2.0f) },
        { "channel count 0 counts as 1", { 0.5f, -0.5f }, 0, { 0.5f, -0.5f }, 0.5f },
        { "constant 0.5", { 0.5f, 0.5f, 0.5f }, 1, { 0.5f, 0.5f, 0.5f }, 0.5f },
        { "silence", { 0.0f, 0.0f, 0.0f, 0.0f }, 2, { 0.0f, 0.0f }, 0.0f },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state per case, with recording set directly so the mixed values are kept.
        RecorderState state;
        state.recording = true;
        process_samples(state, c.buffer, c.channels);
        ASSERT_EQ(state.samples.size(), c.mono.size());
        for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_FLOAT_EQ(state.samples[i], c.mono[i]);
        EXPECT_FLOAT_EQ(state.level.load(), c.level);
    }
}

// One value with two channels is no whole frame, and an empty buffer has none either. Neither call
// appends anything or resets the earlier level of 0.25 to zero.
TEST(ProcessSamples, BufferWithoutAWholeFrameChangesNothing) {
    RecorderState state;
    state.recording = true;
    state.level = 0.25f;
    float const one[] = { 0.9f };
    process_samples(state, one, 2);
    process_samples(state, {}, 1);
    EXPECT_TRUE(state.samples.empty());
    EXPECT_EQ(state.level.load(), 0.25f);
}

// Before start_recording, the loud buffer moves the level to 1.0 but stores nothing; afterwards
// both quiet values are kept and the level follows them to 0.5.
TEST(ProcessSamples, LevelFollowsEveryBufferButSamplesOnlyWhileRecording) {
    RecorderState state;
    float const loud[] = { 1.0f, 1.0f };
    process_samples(state, loud, 1);
    EXPECT_TRUE(state.samples.empty());
    EXPECT_EQ(state.level.load(), 1.0f);

    start_recording(state);
    float const quiet[] = { 0.5f, 0.5f };
    process_samples(state, quiet, 1);
    EXPECT_EQ(state.samples.size(), 2u);
    EXPECT_EQ(state.level.load(), 0.5f);
}

// Each growth copies the whole recording so far, so the count of growths must stay
// logarithmic in the number of buffers or a long dictation costs the square of its length.
TEST(ProcessSamples, ALongRecordingGrowsItsStorageFewTimesAndKeepsEveryBuffer) {
    RecorderState state;
    start_recording(state);
    // 4000 buffers of 100 stereo frames make 400,000 mono samples.
    constexpr std::size_t BUFFERS = 4000, FRAMES = 100;
    std::vector<float> buffer(FRAMES * 2);
    std::size_t growths = 0;
    for (std::size_t b = 0; b < BUFFERS; ++b) {
        // Both channels of every frame in buffer b hold b, so the mono value is b, and each buffer
        // must appear in order at offset b*FRAMES.
        for (std::size_t f = 0; f < FRAMES; ++f) buffer[2 * f] = buffer[2 * f + 1] = static_cast<float>(b);
        // A capacity that differs after the call counts as one reallocation.
        std::size_t const capacity = state.samples.capacity();
        on_input_f32(state, 2, buffer);
        if (state.samples.capacity() != capacity) ++growths;
    }
    ASSERT_EQ(state.samples.size(), BUFFERS * FRAMES);
    EXPECT_LE(growths, 16u);  // 400,000 values: 12 doublings from the first buffer
    // Checks buffers 0, 997, 1994, 2991 and 3988, at the first and last sample of each.
    for (std::size_t b = 0; b < BUFFERS; b += 997) {
        SCOPED_TRACE(b);
        EXPECT_EQ(state.samples[b * FRAMES], static_cast<float>(b));
        EXPECT_EQ(state.samples[b * FRAMES + FRAMES - 1], static_cast<float>(b));
    }
}

TEST(DataCallbacks, ConvertTheirFormatBeforeMixing) {
    RecorderState state;
    state.recording = true;
    std::int16_t const i16[] = { -32768, -32768 };
    on_input_i16(state, 2, i16);
    std::uint16_t const u16[] = { 0, 65535 };
    on_input_u16(state, 1, u16);
    float const f32[] = { 0.25f, 0.75f };
    on_input_f32(state, 2, f32);
    // In call order: the i16 stereo frame averages to -32768/32767, the u16 mono values give -1
    // and 1, and the f32 frame gives 0.5.
    std::vector<float> const expected = { -32768.0f / 32767.0f, -1.0f, 1.0f, 0.5f };
    EXPECT_EQ(state.samples, expected);
}

// Buffers captured between recordings set the level, and a recording that starts while
// one is handed on must not take it.
TEST(DataCallbacks, LevelOnlyBuffersSetTheLevelButNeverEnterARecording) {
    RecorderState state;
    start_recording(state);
    float const f32[] = { 0.5f, 0.5f, 0.5f, 0.5f };
    on_input_f32(state, 2, f32, Delivery::LevelOnly);
    EXPECT_EQ(state.level.load(), 0.5f);
    std::int16_t const i16[] = { 32767, -32767 };
    // A mono pair of ±32767 is ±1 after conversion, so its RMS is 1.0.
    on_input_i16(state, 1, i16, Delivery::LevelOnly);
    EXPECT_EQ(state.level.load(), 1.0f);
    std::uint16_t const u16[] = { 32768, 32768 };
    on_input_u16(state, 2, u16, Delivery::LevelOnly);
    EXPECT_FLOAT_EQ(state.level.load(), u16_to_float(32768));
    // Recording was started, yet none of the three LevelOnly buffers entered it.
    EXPECT_TRUE(state.samples.empty());
}

TEST(Recording, StartEmptiesAndDiscardDrops) {
    RecorderState state;
    // Before any device is adopted, the name is the placeholder and the rate is 16000.
    EXPECT_EQ(read_device_name(state), "（未取得）");
    EXPECT_EQ(state.sample_rate.load(), 16000u);

    state.samples = { 0.1f, 0.2f };
    start_recording(state);
    EXPECT_TRUE(state.recording.load());
    EXPECT_TRUE(state.samples.empty());
    EXPECT_GE(state.samples.capacity(), 2u);  // storage kept for the new recording

    state.samples = { 0.3f };
    discard_recording(state);
    EXPECT_FALSE(state.recording.load());
    EXPECT_TRUE(state.samples.empty());
    // Unlike start, discard releases the storage.
    EXPECT_EQ(state.samples.capacity(), 0u);
}

}
}
