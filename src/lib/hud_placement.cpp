/*
 * Works out where the HUD sits on a monitor: centred horizontally, with its bottom edge
 * HUD_BOTTOM_MARGIN above the monitor's bottom, and the HUD's size and margin multiplied by the
 * monitor's scale. Each coordinate then saturates into a 32-bit integer.
 */
#include "lib/lib.h"

#include <cmath>
#include <limits>

namespace nolu::app {

std::int32_t saturating_i32(double value) {
    if (std::isnan(value))
        return 0;
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    if (value <= lowest)
        return std::numeric_limits<std::int32_t>::min();
    if (value >= highest)
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::trunc(value));
}

std::optional<shell::Position> hud_position(std::optional<shell::Monitor> const& monitor) {
    if (!monitor)
        return std::nullopt;
    double const scale = monitor->scale;
    double const width = static_cast<double>(monitor->width);
    double const height = static_cast<double>(monitor->height);
    // With width 1920, x 0 and scale 2: (1920 − 240) × 0.5 + 0 = 840.
    double const x = ((width + (-HUD_WIDTH * scale)) * 0.5) + static_cast<double>(monitor->x);
    // With height 1080, y 0 and scale 2: 1080 − 60 − 180 = 840.
    double const y = ((height + static_cast<double>(monitor->y)) + (-HUD_HEIGHT * scale)) + (-HUD_BOTTOM_MARGIN * scale);
    return shell::Position { saturating_i32(x), saturating_i32(y) };
}

}
