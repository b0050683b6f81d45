/*
 * Checks Wayland detection against the session's environment. For each combination of
 * WAYLAND_DISPLAY and XDG_SESSION_TYPE, set or unset through a ScopedEnv, is_wayland,
 * wayland_warning and platform_warning must give the same answer. The warning must also be one
 * fixed line.
 */
#include "storage/platform.h"

#include "support/support.h"

#include <gtest/gtest.h>

namespace nolu::storage {
namespace {

using nolu::test::ScopedEnv;

std::string const WARNING = "Wayland セッションで動作しています。Wayland ではアプリが他アプリのキー入力を受け取れないため、ホットキーが反応しない場合があります。X11 セッションでログインし直すと確実に動作します。";

TEST(Platform, IsWaylandFollowsTheSessionVariables) {
    struct Case {
        std::optional<std::string> wayland_display;
        std::optional<std::string> session_type;
        bool wayland;
    };
    // Read from the cases: a non-empty WAYLAND_DISPLAY is enough on its own, even when the session
    // type says x11, and an empty one counts as unset. The session type matches "wayland" in any
    // case, but not with surrounding spaces.
    Case const cases[] = {
        { "wayland-0", std::nullopt, true },
        { "", "x11", true },
        { std::nullopt, "wayland", true },
        { std::nullopt, "Wayland", true },
        { std::nullopt, "WAYLAND", true },
        { std::nullopt, "x11", false },
        { std::nullopt, " wayland", false },
        { std::nullopt, "wayland ", false },
        { std::nullopt, "", false },
        { std::nullopt, std::nullopt, false },
        { "\xff", std::nullopt, false },  // not valid text: as if unset
        { "\xff", "wayland", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.wayland_display.value_or("(unset)") + " / " + c.session_type.value_or("(unset)"));
        ScopedEnv env;
        // Both variables are set or unset in every case, so no case depends on what the process
        // environment already held.
        if (c.wayland_display) env.set("WAYLAND_DISPLAY", *c.wayland_display);
        else env.unset("WAYLAND_DISPLAY");
        if (c.session_type) env.set("XDG_SESSION_TYPE", *c.session_type);
        else env.unset("XDG_SESSION_TYPE");
        EXPECT_EQ(is_wayland(), c.wayland);
        EXPECT_EQ(wayland_warning().has_value(), c.wayland);
        // Outside Wayland, platform_warning gives the empty string rather than nothing.
        EXPECT_EQ(platform_warning(), c.wayland ? WARNING : "");
    }
}

TEST(Platform, WarningIsTheFixedText) {
    ScopedEnv env;
    env.set("WAYLAND_DISPLAY", "wayland-1");
    auto const warning = wayland_warning();
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning, WARNING);
    // The size counts the UTF-8 bytes of the text, not its characters.
    EXPECT_EQ(warning->size(), 263u);
    EXPECT_EQ(warning->find('\n'), std::string::npos);
    EXPECT_EQ(platform_warning(), *warning);
}

}
}
