/*
 * These tests cover choosing one of a device's offered input configurations and adopting it into
 * RecorderState. In the cases, best_input_config ranks by channel count first, then sample format,
 * then rate range, and its result does not depend on listing order. chosen_rate takes 44100 when
 * the range holds it and the range's top otherwise. adopt_input_config prints the start-up line,
 * logs an event, and stores the rate and device name before it refuses a format it cannot convert.
 * A later adoption prints nothing and logs nothing, and it clears a running recording only when
 * the rate changes.
 */
#include "audio/recorder/recorder.h"

#include "storage/event_log.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nolu::audio {
namespace {

using F = SampleFormat;

// Channel order as the cases expect: two first, then one, then more channels over fewer. The
// format order is F32, then I16, then U16. Among other formats the rate decides: a range holding
// 44100 wins, and after that the higher top. The rate is 44100 when in range, else the top, as for
// the 8000..16000 range giving 16000.
TEST(InputConfigChoice, RanksChannelsThenFormatThenRate) {
    struct Case {
        char const* name;
        std::vector<InputConfig> configs;
        InputConfig expected;
        std::uint32_t rate;
    };
    Case const cases[] = {
        { "two channels beat one and six", { { 1, F::F32, 8000, 48000 }, { 6, F::F32, 8000, 48000 }, { 2, F::U8, 8000, 8000 } },
            { 2, F::U8, 8000, 8000 }, 8000 },
        { "one channel beats more", { { 4, F::F32, 8000, 48000 }, { 1, F::I16, 8000, 48000 } },
            { 1, F::I16, 8000, 48000 }, 44100 },
        { "more channels beat fewer past two", { { 3, F::F32, 8000, 48000 }, { 4, F::I8, 8000, 48000 } },
            { 4, F::I8, 8000, 48000 }, 44100 },
        { "F32 then I16 then U16", { { 2, F::U16, 8000, 48000 }, { 2, F::I16, 8000, 48000 }, { 2, F::F32, 8000, 16000 } },
            { 2, F::F32, 8000, 16000 }, 16000 },
        { "I16 beats U16 and I32", { { 2, F::I32, 8000, 48000 }, { 2, F::U16, 8000, 48000 }, { 2, F::I16, 8000, 22050 } },
            { 2, F::I16, 8000, 22050 }, 22050 },
        { "U16 beats the rest", { { 2, F::I32, 8000, 48000 }, { 2, F::U16, 8000, 8000 } },
            { 2, F::U16, 8000, 8000 }, 8000 },
        { "a range with 44100 beats a higher top", { { 2, F::I32, 48000, 96000 }, { 2, F::F64, 8000, 44100 } },
            { 2, F::F64, 8000, 44100 }, 44100 },
        { "then the higher top", { { 2, F::I32, 8000, 32000 }, { 2, F::U32, 8000, 22050 } },
            { 2, F::I32, 8000, 32000 }, 32000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto best = best_input_config(c.configs);
        ASSERT_TRUE(best);
        EXPECT_EQ(*best, c.expected);
        EXPECT_EQ(chosen_rate(*best), c.rate);
        // The listing order does not matter.
        auto reversed = c.configs;
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(*best_input_config(reversed), c.expected);
    }
    // An empty list yields no choice.
    EXPECT_FALSE(best_input_config({}));
}

// I32 is refused, but the announcement, the event, the 44100 rate and the device name are already
// in place when the error returns.
TEST(InputConfigChoice, AnnouncesTheChoiceBeforeRefusingAFormatItCannotConvert) {
    RecorderState state;
    std::vector<InputConfig> const configs = { { 2, F::I32, 8000, 96000 } };
    testing::internal::CaptureStdout();
    auto adopted = adopt_input_config(state, "default", configs);
    std::string const out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().message, "未対応のサンプル形式: I32");
    EXPECT_EQ(out, "[audio] device=default rate=44100Hz ch=2 fmt=I32（常時オープン）\n");
    EXPECT_EQ(state.sample_rate.load(), 44100u);
    EXPECT_EQ(read_device_name(state), "default");
    auto const events = storage::recent_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "audio: device=default rate=44100Hz ch=2");
}

// An empty list prints nothing and leaves the defaults of 16000 and the placeholder name.
TEST(InputConfigChoice, NoConfigurationLeavesTheStateAlone) {
    RecorderState state;
    testing::internal::CaptureStdout();
    auto adopted = adopt_input_config(state, "default", {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(adopted);
    EXPECT_EQ(state.sample_rate.load(), 16000u);
    EXPECT_EQ(read_device_name(state), "（未取得）");
}

// A device opened again is announced by the capture thread's own line, not the start-up line;
// one at another rate drops the running recording, whose samples would be read at the new rate.
TEST(InputConfigChoice, ADeviceOpenedAgainIsNotAnnouncedAndANewRateDropsTheRecording) {
    RecorderState state;
    std::vector<InputConfig> const cd_rate = { { 2, F::F32, 8000, 96000 } };
    std::vector<InputConfig> const top_48k = { { 2, F::F32, 48000, 48000 } };
    testing::internal::CaptureStdout();
    ASSERT_TRUE(adopt_input_config(state, "default", cd_rate));
    std::size_t const events = storage::recent_events().size();
    start_recording(state);
    // Eight values in two channels make four mono samples.
    process_samples(state, std::vector<float>(8, 0.5f), 2);
    // Adopting the same list again keeps the rate, so the four samples survive.
    ASSERT_TRUE(adopt_input_config(state, "default", cd_rate));
    EXPECT_EQ(state.samples.size(), 4u) << "same rate: the recording goes on";
    // The 48000..48000 range has no 44100, so the rate becomes 48000 and the recording is emptied.
    ASSERT_TRUE(adopt_input_config(state, "default", top_48k));
    std::string const out = testing::internal::GetCapturedStdout();
    // Only the first of the three adoptions printed a line, and the later ones logged no event.
    EXPECT_EQ(out, "[audio] device=default rate=44100Hz ch=2 fmt=F32（常時オープン）\n");
    EXPECT_EQ(storage::recent_events().size(), events);
    EXPECT_EQ(state.sample_rate.load(), 48000u);
    EXPECT_TRUE(state.samples.empty());
}

// The three formats that have an input converter; each must be adopted, with 8000..16000 giving a
// 16000 rate.
TEST(InputConfigChoice, AcceptsTheThreeConvertedFormats) {
    for (auto format : { F::F32, F::I16, F::U16 }) {
        SCOPED_TRACE(std::string(short_name(format)));
        RecorderState state;
        std::vector<InputConfig> const configs = { { 1, format, 8000, 16000 } };
        testing::internal::CaptureStdout();
        auto adopted = adopt_input_config(state, "default", configs);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(adopted);
        EXPECT_EQ(state.sample_rate.load(), 16000u);
    }
}

}
}
