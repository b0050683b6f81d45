#include "audio/recorder/recorder.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace nolu::audio {
namespace {

TEST(LevelJson, ShortestFloatTextOrNull) {
    struct Case { float level; char const* text; };
    Case const cases[] = {
        { 0.1f, "0.1" }, { 0.0f, "0" }, { 0.5f, "0.5" }, { 1.0f, "1" }, { 0.123456789f, "0.12345679" },
        { 1e-7f, "1e-07" },
        { std::numeric_limits<float>::quiet_NaN(), "null" }, { std::numeric_limits<float>::infinity(), "null" },
        { -std::numeric_limits<float>::infinity(), "null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(level_json(c.level), c.text);
        if (std::string(c.text) != "null") {  // still a JSON number that reads back as the float
            EXPECT_EQ(nlohmann::json::parse(level_json(c.level)).get<float>(), c.level);
        }
    }
}

TEST(LevelEmitter, EmitsOnlyWhileRecording) {
    test::RecordingAppHandle app;
    auto state = std::make_shared<RecorderState>();
    state->level = 0.1f;
    std::jthread emitter([&](std::stop_token stop) { audio_level_emitter(app, state, stop); });

    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several periods while idle
    EXPECT_TRUE(app.events().empty());

    start_recording(*state);
    ASSERT_TRUE(app.wait_for("audio-level", 1, std::chrono::milliseconds(500)));
    EXPECT_EQ(app.payloads("audio-level").front(), "0.1");
    state->level = std::numeric_limits<float>::quiet_NaN();
    std::size_t const seen = app.payloads("audio-level").size();
    ASSERT_TRUE(app.wait_for("audio-level", seen + 2));
    EXPECT_EQ(app.payloads("audio-level").back(), "null");

    state->recording = false;
    std::size_t const at_stop = app.payloads("audio-level").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several periods while idle again
    // Only the one period already under way when the recording stopped may still emit.
    EXPECT_LE(app.payloads("audio-level").size(), at_stop + 1);

    // A new recording wakes the idle emitter again; two more emissions hold at least one of it.
    state->level = 0.25f;
    std::size_t const at_restart = app.payloads("audio-level").size();
    start_recording(*state);
    ASSERT_TRUE(app.wait_for("audio-level", at_restart + 2));
    EXPECT_EQ(app.payloads("audio-level").back(), "0.25");
}

}
}
