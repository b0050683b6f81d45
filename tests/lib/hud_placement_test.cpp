/*
 * Checks where the HUD goes on a monitor and the double-to-int32 conversion its extreme cases rely
 * on, each as a table of cases run in one loop. hud_position takes an optional monitor and returns
 * an optional position, empty only when there is no monitor. The extreme cases expect the same
 * rules that saturating_i32 is checked for below: truncation toward zero, clamping to the int32
 * range, and NaN becoming 0.
 */
#include "lib/lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nolu::app {
namespace {

TEST(HudPlacement, CentresAboveTheBottomOfTheMonitorInPhysicalPixels) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
    struct Case {
        char const* name;
        std::optional<shell::Monitor> monitor;
        std::optional<shell::Position> expected;
    };
    // The expected numbers equal x + (width − 120·scale)/2 and y + height − 120·scale: at scale 1,
    // 1920×1080 gives 900 and 960; at scale 2 the 120 becomes 240, so 1920 + 1800 = 3720 and 2160
    // − 240 = 1920; at 1.5 it is 180, so (2560 − 180)/2 = 1190.
    Case const cases[] = {
        { "full HD at the origin", shell::Monitor { 0, 0, 1920, 1080, 1.0, "" }, shell::Position { 900, 960 } },
        { "second monitor at scale 2", shell::Monitor { 1920, 0, 3840, 2160, 2.0, "" }, shell::Position { 3720, 1920 } },
        { "monitor below and left", shell::Monitor { -1280, 1080, 1280, 1024, 1.0, "" }, shell::Position { -700, 1984 } },
        { "odd width truncates toward zero", shell::Monitor { 0, 0, 1367, 768, 1.0, "" }, shell::Position { 623, 648 } },
        { "fractional scale", shell::Monitor { 0, 0, 2560, 1440, 1.5, "" }, shell::Position { 1190, 1260 } },
        { "negative result truncates toward zero", shell::Monitor { -1001, 0, 0, 0, 1.0, "" }, shell::Position { -1061, -120 } },
        { "NaN scale gives 0", shell::Monitor { 0, 0, 1920, 1080, nan, "" }, shell::Position { 0, 0 } },
        { "huge scale saturates", shell::Monitor { 0, 0, 1920, 1080, 1e300, "" }, shell::Position { min, min } },
        { "infinite negative scale saturates", shell::Monitor { 0, 0, 1920, 1080, -inf, "" }, shell::Position { max, max } },
        { "largest monitor", shell::Monitor { max, max, 0xffffffffu, 0xffffffffu, 1.0, "" }, shell::Position { max, max } },
        { "no monitor", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const position = hud_position(c.monitor);
        // A position must exist exactly when a case expects one; only then are the two coordinates
        // compared.
        ASSERT_EQ(position.has_value(), c.expected.has_value());
        if (position) {
            EXPECT_EQ(position->x, c.expected->x);
            EXPECT_EQ(position->y, c.expected->y);
        }
    }
}

TEST(HudPlacement, SaturatingConversionClampsTruncatesAndMapsNanToZero) {
    struct Case {
        double value;
        std::int32_t expected;
    };
    // Values in range lose their fraction toward zero (1.9 to 1, -1.9 to -1); 2147483647.9
    // truncates to the maximum, while 2147483648.0 and -2147483649.5 fall outside and clamp to the
    // ends.
    Case const cases[] = {
        { 0.0, 0 }, { 1.9, 1 }, { -1.9, -1 }, { 2147483647.0, 2147483647 }, { 2147483647.9, 2147483647 },
        { 2147483648.0, 2147483647 }, { -2147483648.0, -2147483647 - 1 }, { -2147483649.5, -2147483647 - 1 },
        { std::numeric_limits<double>::infinity(), 2147483647 },
        { -std::numeric_limits<double>::infinity(), -2147483647 - 1 },
        { std::numeric_limits<double>::quiet_NaN(), 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(saturating_i32(c.value), c.expected);
    }
}

}
}
