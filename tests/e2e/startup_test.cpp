// The real nolu binary on a private X server and session bus: windows, HUD, tray, single
// instance, "--autostart", login entry.
#include "e2e/nolu_process.h"

#include "support/session_bus.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nolu::test {
namespace {

// Printed by the instance already running when a later start hands over to it, so tests look for
// it in the first program's output, never in the second's.
constexpr char const* SECOND_START_LINE = "[startup] 既に起動しているため、既存のウィンドウを表示します";
constexpr char const* AUTOSTART_LINE = "[startup] 自動起動のためウィンドウは非表示（トレイに常駐）";
// The private X server's screen size. The HUD's expected place follows from it: x = (1280 - 120) /
// 2 = 580 and y = 800 - 30 - 90 = 680.
constexpr int SCREEN_WIDTH = 1280;
constexpr int SCREEN_HEIGHT = 800;

// Exact string match, used on the atom names that net_wm_state returns.
bool contains(std::vector<std::string> const& list, std::string const& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Counts non-overlapping occurrences. Each search resumes after the end of the last match, so "aa"
// is found once in "aaa".
std::size_t count_of(std::string const& text, std::string const& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Each test gets its own X server, compositing claim, session bus and home. Members are built in
// declaration order, so `compositing` connects to the server `x` has just started. They are
// destroyed in reverse, so that connection closes before the server goes.
class StartupE2E : public testing::Test {
protected:
    // The claim is made in the constructor, so it is in place before any test body starts nolu,
    // which then finds the screen composited.
    StartupE2E() : x(XServer::Options { SCREEN_WIDTH, SCREEN_HEIGHT, true }) {
        compositing.claim_compositing_manager();
    }

    XServer x;
    XQuery compositing;  // the HUD stays mapped on a composited screen
    SessionBus bus;
    TempDir home;
};

// Unreadable settings must not stop the start: the main window still opens at its default 900x640
// size with a 620x460 minimum, and the HUD opens too.
TEST_F(StartupE2E, MainAndHudWindowsOpenAsConfigured) {
    write_file(home / ".nolu" / "settings.json", "{ broken");  // the defaults serve
    NoluProcess nolu(home.path());
    XQuery query;
    auto main = query.wait_for("NOLU");
    ASSERT_TRUE(main) << "out: " << nolu.out() << "\nerr: " << nolu.err();
    ASSERT_TRUE(wait_until([&] { return query.is_viewable(*main); }));
    auto const geometry = query.geometry(*main);
    EXPECT_EQ(geometry.width, 900);
    EXPECT_EQ(geometry.height, 640);
    // Centred by the shell; the frame of the window manager may shift the client area a little.
    EXPECT_NEAR(geometry.x + geometry.width / 2, SCREEN_WIDTH / 2, 40);
    EXPECT_NEAR(geometry.y + geometry.height / 2, SCREEN_HEIGHT / 2, 40);
    EXPECT_EQ(query.min_size(*main), (std::pair { 620, 460 }));
    // The main window stays on the taskbar, unlike the HUD.
    EXPECT_FALSE(contains(query.net_wm_state(*main), "_NET_WM_STATE_SKIP_TASKBAR"));

    // find matches titles exactly, so looking for "NOLU" never returns the HUD, and this lookup
    // never returns the main window.
    auto hud = query.wait_for("NOLU HUD");
    ASSERT_TRUE(hud);
    ASSERT_TRUE(wait_until([&] { return query.is_viewable(*hud); }));
    // The pointer starts in the middle of the only monitor: bottom centre, 90 px up.
    ASSERT_TRUE(wait_until([&] {
        auto const g = query.geometry(*hud);
        return g.x == (SCREEN_WIDTH - 120) / 2 && g.y == SCREEN_HEIGHT - 30 - 90;
    })) << query.geometry(*hud).x << "," << query.geometry(*hud).y;
    auto const hud_geometry = query.geometry(*hud);
    EXPECT_EQ(hud_geometry.width, 120);
    EXPECT_EQ(hud_geometry.height, 30);
    auto const state = query.net_wm_state(*hud);
    EXPECT_TRUE(contains(state, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(contains(state, "_NET_WM_STATE_SKIP_TASKBAR"));
    // All four extents are zero: the window manager draws no frame around the HUD.
    EXPECT_EQ(query.frame_extents(*hud), (std::vector<long> { 0, 0, 0, 0 }));
    EXPECT_TRUE(nolu.running());
}

TEST_F(StartupE2E, ClosingMainHidesItAndASecondStartShowsItAgain) {
    NoluProcess nolu(home.path());
    XQuery query;
    auto main = query.wait_for("NOLU");
    ASSERT_TRUE(main) << "out: " << nolu.out() << "\nerr: " << nolu.err();
    ASSERT_TRUE(wait_until([&] { return query.is_viewable(*main); }));
    ASSERT_TRUE(query.wait_for("NOLU HUD"));

    // The close request goes through the window manager as the title-bar button would. nolu hides
    // the window instead of quitting, so the process keeps running.
    query.request_close(*main);
    ASSERT_TRUE(wait_until([&] { return !query.is_viewable(*main); }));
    EXPECT_TRUE(nolu.running());

    {
        // The scope ends the second NoluProcess, including its leak and exit checks, before the
        // test looks at the first program's output.
        NoluProcess second(home.path());
        EXPECT_EQ(second.wait_exit(), 0) << second.err();
        // The second start hands over and exits before its hotkey listener would print anything.
        EXPECT_EQ(second.out().find("[hotkey]"), std::string::npos) << second.out();
    }
    ASSERT_TRUE(nolu.wait_for_out(SECOND_START_LINE)) << nolu.out();
    ASSERT_TRUE(wait_until([&] { return query.is_viewable(*main); }));

    // The window is iconified first, so the handover must also restore it, even when the later
    // start passes "--autostart".
    query.iconify(*main);
    ASSERT_TRUE(wait_until([&] { return query.is_iconic(*main); }));
    {
        NoluProcess third(home.path(), { "--autostart" });
        EXPECT_EQ(third.wait_exit(), 0) << third.err();
    }
    // The count reaches 2 only after both the second and the third start have handed over.
    ASSERT_TRUE(wait_until([&] { return count_of(nolu.out(), SECOND_START_LINE) == 2; })) << nolu.out();
    EXPECT_TRUE(wait_until([&] { return query.is_viewable(*main) && !query.is_iconic(*main); }));
    EXPECT_TRUE(wait_until([&] { return query.active_window() == *main; }));
    EXPECT_TRUE(nolu.running());
}

TEST_F(StartupE2E, AutostartHidesMainAndTheHudNeverTakesTheFocus) {
    XQuery query;
    Window const target = query.open_window("focus-target");
    // Activation is retried every 100 ms for up to 10 s, because the window manager may ignore the
    // request until the new window is mapped.
    ASSERT_TRUE(wait_until([&] {
        query.activate(target);
        return query.active_window() == target;
    }, std::chrono::seconds(10), std::chrono::milliseconds(100)));

    NoluProcess nolu(home.path(), { "--autostart" });
    ASSERT_TRUE(nolu.wait_for_out(AUTOSTART_LINE)) << nolu.out() << nolu.err();
    auto hud = query.wait_for("NOLU HUD");
    ASSERT_TRUE(hud);
    ASSERT_TRUE(wait_until([&] { return query.is_viewable(*hud); }));
    auto main = query.wait_for("NOLU");
    ASSERT_TRUE(main);
    EXPECT_TRUE(wait_until([&] { return !query.is_viewable(*main); }));
    // "main" is created focused and hidden in the first pass of the loop; once the window
    // manager has moved the focus off it, the focus is back on the target, not on the HUD.
    EXPECT_TRUE(wait_until([&] { return query.active_window() != *main; }));
    EXPECT_EQ(query.active_window(), target) << "HUD " << *hud;
    EXPECT_EQ(count_of(nolu.out(), AUTOSTART_LINE), 1u);
}

// The HUD has a pass-through input shape: a click at its centre must reach a window placed under
// it.
TEST_F(StartupE2E, ClicksOnTheHudReachTheWindowBeneath) {
    XQuery query;
    NoluProcess nolu(home.path(), { "--autostart" });
    auto hud = query.wait_for("NOLU HUD");
    ASSERT_TRUE(hud) << nolu.err();
    // The same place the first test derives from the screen size: 120x30 at (580, 680).
    WindowGeometry const place { (SCREEN_WIDTH - 120) / 2, SCREEN_HEIGHT - 30 - 90, 120, 30 };
    ASSERT_TRUE(wait_until([&] {
        auto const now = query.geometry(*hud);
        return query.is_viewable(*hud) && now.x == place.x && now.y == place.y && now.width == place.width;
    }));

    Window const below = query.open_window("below-the-hud");
    // The move is repeated inside the poll, because the window manager can override it before
    // mapping. The loop ends only when the window fully covers the HUD's rectangle.
    ASSERT_TRUE(wait_until([&] {
        query.move_resize(below, place.x - 100, place.y - 100, 400, 250);
        auto const g = query.geometry(below);
        return query.is_viewable(below) && g.x <= place.x && g.y <= place.y && g.x + g.width >= place.x + 120
            && g.y + g.height >= place.y + 30;
    }, std::chrono::seconds(10), std::chrono::milliseconds(100)));
    // Opening a window beneath may make the window manager move the HUD, so its place is checked
    // again.
    ASSERT_TRUE(wait_until([&] {
        auto const now = query.geometry(*hud);
        return query.is_viewable(*hud) && now.x == place.x && now.y == place.y;
    }));
    ASSERT_TRUE(wait_until([&] {
        query.activate(below);
        return query.active_window() == below;
    }, std::chrono::seconds(10), std::chrono::milliseconds(100)));
    // The pass-through shape reaches the window manager's frame a moment after the map; the
    // point belongs to the window beneath once the server no longer finds the HUD there.
    Window const below_frame = query.parent_of(below);
    EXPECT_TRUE(wait_until([&] {
        // The HUD's centre, (580 + 60, 680 + 15) = (640, 695). The test window may be reparented
        // into a frame or not, so both the frame and the window itself are accepted.
        Window const at = query.frame_at(place.x + 60, place.y + 15);
        return at == below_frame || at == below;
    })) << "HUD frame " << query.parent_of(*hud) << " at point " << query.frame_at(place.x + 60, place.y + 15);
    // The diagnostics print both windows' frames and places, so a failure shows whether the HUD
    // moved, the shape was missing, or nolu had stopped.
    EXPECT_TRUE(query.click_reaches(below, place.x + 60, place.y + 15)) << "below " << below << " HUD " << *hud
        << " frame at point " << query.frame_at(place.x + 60, place.y + 15) << " HUD now " << query.geometry(*hud).x << ","
        << query.geometry(*hud).y << " below " << query.geometry(below).x << "," << query.geometry(below).y
        << " running " << nolu.running() << " HUD frame " << query.parent_of(*hud) << " below frame "
        << query.parent_of(below) << "\n";
}

// Each iteration starts and ends its own nolu, so the next argument's start cannot hand over to
// the last one. The query connection is destroyed before its process.
TEST_F(StartupE2E, OnlyTheExactAutostartArgumentCounts) {
    for (std::string arg : { "--autostartx", "--AUTOSTART" }) {
        SCOPED_TRACE(arg);
        NoluProcess nolu(home.path(), { arg });
        XQuery query;
        auto main = query.wait_for("NOLU");
        ASSERT_TRUE(main) << "out: " << nolu.out() << "\nerr: " << nolu.err();
        ASSERT_TRUE(query.wait_for("NOLU HUD"));
        EXPECT_TRUE(wait_until([&] { return query.is_viewable(*main); }));
        EXPECT_EQ(nolu.out().find(AUTOSTART_LINE), std::string::npos);
    }
}

TEST_F(StartupE2E, TrayRegistersWithItsMenuWhichShowsAndQuits) {
    StatusNotifierWatcher watcher;
    NoluProcess nolu(home.path());
    auto item = watcher.wait_for_item();
    ASSERT_TRUE(item) << nolu.err();
    EXPECT_EQ(tray_item_property(*item, "Id"), "main-tray");
    EXPECT_EQ(tray_item_property(*item, "Title"), "NOLU — 右Alt長押しで音声入力");
    std::vector<TrayMenuEntry> entries;
    // The menu is exported some time after the item registers. `entries` is filled inside the poll
    // until both entries are there.
    ASSERT_TRUE(wait_until([&] { return (entries = tray_menu_entries(*item)).size() == 2; }));
    EXPECT_EQ(entries[0].label, "ウィンドウを表示");
    EXPECT_EQ(entries[1].label, "終了");

    XQuery query;
    auto main = query.wait_for("NOLU");
    ASSERT_TRUE(main);
    ASSERT_TRUE(wait_until([&] { return query.is_viewable(*main); }));
    query.request_close(*main);
    ASSERT_TRUE(wait_until([&] { return !query.is_viewable(*main); }));
    // Clicks are retried for 20 s at 200 ms steps, because the menu call can fail while the menu
    // is still being set up.
    auto click = [&](int id) {
        return wait_until([&] { return click_tray_menu_entry(*item, id); }, std::chrono::seconds(20),
            std::chrono::milliseconds(200));
    };
    ASSERT_TRUE(click(entries[0].id));
    EXPECT_TRUE(wait_until([&] { return query.is_viewable(*main); }));

    {
        // A second start hands over before it makes a tray icon of its own.
        NoluProcess second(home.path());
        EXPECT_EQ(second.wait_exit(), 0) << second.err();
    }
    ASSERT_TRUE(nolu.wait_for_out(SECOND_START_LINE));
    // Only one item is registered with the watcher, so the second start made no tray icon before
    // exiting.
    EXPECT_EQ(watcher.items().size(), 1u);

    // "quit" may end the program before the menu's answer to the click is sent, so the click
    // also counts once the program has gone; the exit code tells whether it was a quit.
    ASSERT_TRUE(wait_until([&] { return click_tray_menu_entry(*item, entries[1].id) || !nolu.running(); },
        std::chrono::seconds(20), std::chrono::milliseconds(200)));
    // An exit code of 0 shows that the second entry ended the program through a quit.
    EXPECT_EQ(nolu.wait_exit(), 0) << nolu.err();
}

// The temporary folder plays no part in the tray: a writable one is left as it was, and an
// unusable one (a path below a plain file, which even root cannot write) stops nothing.
TEST_F(StartupE2E, TheTrayLeavesNoFolderBehindAndNeedsNoTemporaryFolder) {
    struct Case {
        char const* name;
        bool writable;
    };
    Case const cases[] = { { "writable", true }, { "unusable", false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        write_file(temp / "plain-file", "");
        // In the unusable case TMPDIR names a folder below a plain file, so nothing can be created
        // there.
        fs::path const tmpdir = c.writable ? temp.path() : temp / "plain-file" / "tmp";
        StatusNotifierWatcher watcher;
        NoluProcess nolu(home.path(), {}, { { "TMPDIR", tmpdir.string() } });
        auto item = watcher.wait_for_item();
        ASSERT_TRUE(item) << nolu.err();
        std::vector<TrayMenuEntry> entries;
        ASSERT_TRUE(wait_until([&] { return (entries = tray_menu_entries(*item)).size() == 2; }));
        ASSERT_TRUE(wait_until([&] { return click_tray_menu_entry(*item, entries[1].id) || !nolu.running(); },
            std::chrono::seconds(20), std::chrono::milliseconds(200)));
        EXPECT_EQ(nolu.wait_exit(), 0) << nolu.err();
        // After the quit, the temporary folder must hold no "nolu-tray-" entries, whichever case
        // ran.
        for (auto const& entry : fs::directory_iterator(temp.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("nolu-tray-")) << entry.path();
    }
}

// An icon file that cannot be written (the runtime folder unusable as well): the status icon,
// which takes the pixels directly, stands in and the program runs.
TEST_F(StartupE2E, AnUnwritableTrayIconFallsBackToTheStatusIcon) {
    // TMPDIR and XDG_RUNTIME_DIR both point below this plain file, so neither folder can be
    // created.
    write_file(home / "plain-file", "");
    StatusNotifierWatcher watcher;
    NoluProcess nolu(home.path(), {}, { { "TMPDIR", (home / "plain-file" / "tmp").string() },
        { "XDG_RUNTIME_DIR", (home / "plain-file" / "runtime").string() } });
    // "[hotkey]" shows that the start went on past the tray setup.
    ASSERT_TRUE(nolu.wait_for_out("[hotkey]")) << nolu.out() << nolu.err();
    EXPECT_TRUE(nolu.wait_for_err("[tray] トレイアイコンを作成できません: ")) << nolu.err();
    EXPECT_EQ(nolu.err().find("Failed to setup app"), std::string::npos) << nolu.err();
    // The fallback icon registers nothing with the watcher, so the watcher has no items.
    EXPECT_TRUE(watcher.items().empty());
    EXPECT_TRUE(nolu.running());
}

// Neither indicator library usable (stand-ins without its functions come first in the search
// path): the tray falls back to an XEmbed status icon and the program runs as usual.
TEST_F(StartupE2E, WithoutAnIndicatorLibraryTheTrayFallsBackAndTheProgramRuns) {
    TempDir libraries;
    for (char const* name : { "libayatana-appindicator3.so.1", "libappindicator3.so.1" })
        fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", libraries / name);
    StatusNotifierWatcher watcher;
    NoluProcess nolu(home.path(), {}, { { "LD_LIBRARY_PATH", libraries.path().string() } });
    XQuery query;
    auto hud = query.wait_for("NOLU HUD");
    ASSERT_TRUE(hud) << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[hotkey]")) << nolu.out() << nolu.err();
    EXPECT_TRUE(watcher.items().empty());
    EXPECT_EQ(nolu.err().find("Failed to setup app"), std::string::npos) << nolu.err();
    EXPECT_TRUE(nolu.running());
}

TEST_F(StartupE2E, LaunchAtLoginRegistersTheEntryAtStart) {
    write_file(home / ".nolu" / "settings.json", R"({"launch_at_login": true})");
    NoluProcess nolu(home.path());
    ASSERT_TRUE(nolu.wait_for_out("[autostart] 登録しました\n")) << nolu.out() << nolu.err();
    std::string const entry = read_file(home / ".config" / "autostart" / "NOLU.desktop");
    // The newlines on both sides require the Exec line to be whole: the binary's path followed by
    // "--autostart" and nothing more.
    EXPECT_NE(entry.find("\nExec=" + NoluProcess::binary().string() + " --autostart\n"), std::string::npos) << entry;
}

TEST_F(StartupE2E, UnopenableHistoryIsReportedOnceAndTheStartGoesOn) {
    // A plain file at ~/.nolu keeps the data folder, and with it the history database, from being
    // created.
    write_file(home / ".nolu", "a file where the data folder should be");
    NoluProcess nolu(home.path());
    XQuery query;
    auto main = query.wait_for("NOLU");
    ASSERT_TRUE(main) << "out: " << nolu.out() << "\nerr: " << nolu.err();
    ASSERT_TRUE(query.wait_for("NOLU HUD"));
    ASSERT_TRUE(nolu.wait_for_err("[history] 初期化失敗（履歴は無効）: "));
    ASSERT_TRUE(wait_until([&] { return nolu.out().find("[hotkey]") != std::string::npos; })) << nolu.out();
    // The history failure must be reported exactly once, even though the start goes on to the
    // hotkey listener.
    EXPECT_EQ(count_of(nolu.err(), "[history] 初期化失敗（履歴は無効）"), 1u) << nolu.err();
    EXPECT_TRUE(nolu.running());
}

TEST_F(StartupE2E, OnAWaylandDesktopTheWarningIsPrintedAndTheStartGoesOn) {
    // With the session type set to "Wayland", exactly one "[platform] " warning must appear and
    // the hotkey listener must still start.
    NoluProcess nolu(home.path(), {}, { { "XDG_SESSION_TYPE", "Wayland" } });
    XQuery query;
    ASSERT_TRUE(query.wait_for("NOLU HUD")) << nolu.err();
    ASSERT_TRUE(nolu.wait_for_err("[platform] ")) << nolu.err();
    EXPECT_EQ(count_of(nolu.err(), "[platform] "), 1u) << nolu.err();
    EXPECT_TRUE(nolu.wait_for_out("[hotkey]")) << nolu.out();
    EXPECT_TRUE(nolu.running());
}

TEST_F(StartupE2E, WithoutASessionBusItRunsWithOneWarningLine) {
    // The bus address names a socket path that does not exist in the home folder, so no session
    // bus can be reached.
    NoluProcess nolu(home.path(), {}, { { "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string() } });
    XQuery query;
    auto main = query.wait_for("NOLU");
    ASSERT_TRUE(main) << "out: " << nolu.out() << "\nerr: " << nolu.err();
    ASSERT_TRUE(query.wait_for("NOLU HUD"));
    // Exactly one "[startup] " line reaches the error output, and the windows open regardless.
    EXPECT_EQ(count_of(nolu.err(), "[startup] "), 1u) << nolu.err();
    EXPECT_TRUE(nolu.running());
}

}
}
