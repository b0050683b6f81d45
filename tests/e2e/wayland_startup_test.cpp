// The real nolu binary under GTK's Wayland backend, on a headless sway with Xwayland.
#include "e2e/nolu_process.h"

#include "support/session_bus.h"
#include "support/wayland_session.h"

#include <gtest/gtest.h>

namespace nolu::test {
namespace {

TEST(WaylandStartup, StartsWithoutGtkCriticals) {
    WaylandSession wayland;
    SessionBus bus;
    TempDir home;
    // A critical ends the program on the spot, wherever in the start it comes.
    NoluProcess nolu(home.path(), {}, { { "GDK_BACKEND", "wayland" }, { "G_DEBUG", "fatal-criticals" } });
    ASSERT_TRUE(nolu.wait_for_err("[platform] Wayland セッションで動作しています。")) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[hotkey]")) << nolu.out() << nolu.err();
    // Mapped by the compositor: both windows have gone through realize, map and placement.
    ASSERT_TRUE(wait_until([&] { return wayland.swaymsg({ "[title=\"^NOLU$\"] focus" }); }, std::chrono::seconds(60)))
        << nolu.err();
    // A tray host that comes now finds the indicator, which chose between the status-icon
    // fallback and waiting when it found none at its start.
    StatusNotifierWatcher watcher;
    ASSERT_TRUE(watcher.wait_for_item()) << nolu.err();
    EXPECT_TRUE(nolu.running()) << nolu.err();
    EXPECT_EQ(nolu.err().find("CRITICAL"), std::string::npos) << nolu.err();
}

}
}
