/*
 * Drives HudViewMirror through scripted dictation steps and checks its mode and the hide delay
 * armed after every step. play sends each step to the matching handler and keeps the id of every
 * timer armed. "fire" and "fire old" hand back the newest id or the one before it, so a replaced
 * timer can be told apart from the live one. The cases pin which events arm the long or short
 * delay, which end the view at once, and that a running recording keeps its view.
 */
#include "lib/lib.h"

#include <gtest/gtest.h>

#include <vector>

namespace nolu::app {
namespace {

using Mode = HudViewMirror::Mode;

// One step of a dictation as the HUD's view hears it; "fire" lets the latest timer expire and
// "fire old" an earlier one that a later event replaced.
struct Step {
    char const* event;  // "rec", "stop", "status", "fire", "fire old"
    // Used only by "status", as the status text passed to on_status.
    char const* text = "";
};

struct Outcome {
    Mode mode;
    // Empty when the step armed no timer, including every "fire" step, since on_hide_timer returns
    // nothing here.
    std::optional<std::chrono::milliseconds> timer;  // the delay armed by the last step
};

std::vector<Outcome> play(std::vector<Step> const& steps) {
    HudViewMirror hud;
    // Timer ids in the order they were armed; only a step that returns a timer adds one.
    std::vector<std::uint64_t> armed;
    std::vector<Outcome> outcomes;
    for (auto const& step : steps) {
        std::optional<HudViewMirror::HideTimer> timer;
        std::string_view const event = step.event;
        if (event == "rec") timer = hud.on_recording_changed(true);
        else if (event == "stop") timer = hud.on_recording_changed(false);
        else if (event == "status") timer = hud.on_status(step.text);
        else if (event == "fire") hud.on_hide_timer(armed.empty() ? 0 : armed.back());
        else if (event == "fire old") hud.on_hide_timer(armed.size() < 2 ? 0 : armed[armed.size() - 2]);
        if (timer) armed.push_back(timer->id);
        // The mode is read after the step, so each outcome shows the state that step left.
        outcomes.push_back({ hud.mode(), timer ? std::optional(timer->delay) : std::nullopt });
    }
    return outcomes;
}

TEST(HudViewMirror, FollowsTheViewThroughRecordingsStatusesAndTimers) {
    auto const long_time = HudViewMirror::LONG_TIME;
    auto const short_time = HudViewMirror::SHORT_TIME;
    struct Case {
        char const* name;
        std::vector<Step> steps;
        std::vector<Outcome> expected;
    };
    // Each expected entry is the mode after that step and the delay armed by it, e.g. "stop" arms
    // the long time, an error status replaces it with the short time, and an empty status goes to
    // Idle with no timer.
    Case const cases[] = {
        { "dictation typed: the empty status ends the view at once",
            { { "rec" }, { "stop" }, { "status", "認識中…" }, { "status", "" } },
            { { Mode::Recording, {} }, { Mode::Busy, long_time }, { Mode::Busy, long_time }, { Mode::Idle, {} } } },
        { "an error shows for the short time",
            { { "rec" }, { "stop" }, { "status", "挿入失敗: 理由" }, { "fire" } },
            { { Mode::Recording, {} }, { Mode::Busy, long_time }, { Mode::Busy, short_time }, { Mode::Idle, {} } } },
        { "a silent pipeline ends after the long time",
            { { "rec" }, { "stop" }, { "fire" } },
            { { Mode::Recording, {} }, { Mode::Busy, long_time }, { Mode::Idle, {} } } },
        { "AI clean-up keeps the long time",
            { { "stop" }, { "status", "AI整形中…" } },
            { { Mode::Busy, long_time }, { Mode::Busy, long_time } } },
        { "a replaced timer changes nothing when it fires",
            { { "stop" }, { "status", "訂正を認識中…" }, { "fire old" }, { "fire" } },
            { { Mode::Busy, long_time }, { Mode::Busy, short_time }, { Mode::Busy, {} }, { Mode::Idle, {} } } },
        { "a recording keeps its view through statuses and timers",
            { { "rec" }, { "status", "訂正モード：話してください" }, { "fire" }, { "status", "" } },
            { { Mode::Recording, {} }, { Mode::Recording, short_time }, { Mode::Recording, {} },
                { Mode::Recording, {} } } },
        { "the timer of the last dictation does not end a new recording",
            { { "stop" }, { "rec" }, { "fire" } },
            { { Mode::Busy, long_time }, { Mode::Recording, {} }, { Mode::Recording, {} } } },
        { "a status text at idle shows the spinner",
            { { "status", "覚えました：a → b" }, { "fire" } },
            { { Mode::Busy, short_time }, { Mode::Idle, {} } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const got = play(c.steps);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].mode, c.expected[i].mode);
            EXPECT_EQ(got[i].timer, c.expected[i].timer);
        }
    }
}

}
}
