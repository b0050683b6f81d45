// Windows from descriptors, window operations, monitors and the main-thread FIFO.
#include "harness.h"

#include "core/thread.h"
#include "lib/app_context.h"
#include "shell/internal.h"
#include "shell/shell_testing.h"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <map>
#include <thread>
#include <cstdio>
#include <optional>
#include <set>
#include <unistd.h>
#include <cmath>

namespace nolu::test {
namespace {

// Every top-level window is scanned and the last one whose title matches is returned, or nullptr
// if none matches. Only the list is freed, not the windows.
GtkWindow* toplevel_titled(char const* title) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = all; item; item = item->next)
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title) == 0) found = GTK_WINDOW(item->data);
    g_list_free(all);
    return found;
}

// The count is the number of rectangles in the window's X input shape. Zero means pointer events
// pass through the window.
int input_rectangles(GtkWindow* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    int count = 0, ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window),
        ShapeInput, &count, &ordering);
    if (rectangles) XFree(rectangles);
    return count;
}

// The "#hud" fragment lets a shared page script tell the HUD from the other windows.
shell::WindowDescriptor hud_descriptor() {
    shell::WindowDescriptor hud = test_window("hud", "index.html#hud");
    hud.title = "NOLU HUD";
    hud.inner_size = { 120, 30 };
    hud.resizable = false;
    hud.transparent = true;
    hud.decorations = false;
    hud.always_on_top = true;
    hud.focus = false;
    hud.skip_taskbar = true;
    return hud;
}

// A step that returns false is tried again later, which lets each step wait on the window manager.
TEST(ShellWindows, MainOpensCentredAtItsSizeAndKeepsItsMinimum) {
    ShellHarness harness;
    shell::Config config = shell_config(build_app_context(make_test_assets(test_page_files(""))));
    shell::Size size, minimum, resized;
    shell::Position position;
    std::optional<shell::Position> last_placed;
    // This counts unanswered polls of the second step, so the resize can be sent again every 100
    // polls.
    int unanswered = 0;
    Steps steps({
        [&] {
            auto visible = shell::is_window_visible("main");
            auto got = shell::inner_size("main");
            auto placed = shell::outer_position("main");
            // Until the window manager's first answer GTK reports the origin.
            if (!visible || !*visible || !got || got->width != 900 || !placed || placed->x == 0) return false;
            // The window manager places the frame before it maps the window; until the server
            // has mapped it, the position read may be the one GTK asked for.
            GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(toplevel_titled("NOLU")));
            if (!window || (gdk_window_get_state(window) & GDK_WINDOW_STATE_WITHDRAWN)) return false;
            // While the frame is being made the position can read the origin for a moment: the
            // same answer twice running is the placement.
            bool const settled = last_placed && last_placed->x == placed->x && last_placed->y == placed->y;
            last_placed = *placed;
            if (!settled) return false;
            size = *got;
            position = *placed;
            minimum = *shell::min_inner_size("main");
            // 100 × 100 is below the 620 × 460 minimum, so the window manager must clamp the
            // window to that minimum.
            gtk_window_resize(toplevel_titled("NOLU"), 100, 100);
            return true;
        },
        [&] {
            // The window manager answers the resize within the minimum size. A busy machine can
            // lose the request behind the window manager's own configure: it is asked again.
            auto got = shell::inner_size("main");
            if (!got || got->width == 900) {
                if (++unanswered % 100 == 0) gtk_window_resize(toplevel_titled("NOLU"), 100, 100);
                return false;
            }
            resized = *got;
            return true;
        },
    });
    ASSERT_EQ(harness.run(std::move(config)), 0);
    EXPECT_EQ(size.width, 900);
    EXPECT_EQ(size.height, 640);
    EXPECT_EQ(minimum.width, 620);
    EXPECT_EQ(minimum.height, 460);
    EXPECT_EQ(resized.width, 620);
    EXPECT_EQ(resized.height, 460);
    // Centred on the 1280 × 800 screen, give or take the window manager's frame.
    EXPECT_NEAR(position.x + 450, 640, 20);
    EXPECT_NEAR(position.y + 320, 400, 40);
}

TEST(ShellWindows, HudDescriptorAndOperationsFromAnyThread) {
    ShellHarness harness;
    shell::Config config;
    config.windows = { hud_descriptor() };
    config.assets = make_test_assets(test_page_files(""));
    GtkWindow* hud = nullptr;
    bool decorated = true, resizable = true, skips_taskbar = false, focus_on_map = true;
    int shaped_rectangles = -1, restored_rectangles = -1;
    shell::Size hud_size;
    std::atomic<bool> hidden_from_thread { false };
    Steps steps({
        [&] {
            hud = toplevel_titled("NOLU HUD");
            if (!hud || !gtk_widget_get_realized(GTK_WIDGET(hud))) return false;
            hud_size = shell::inner_size("hud").value();
            decorated = gtk_window_get_decorated(hud);
            resizable = gtk_window_get_resizable(hud);
            skips_taskbar = gtk_window_get_skip_taskbar_hint(hud);
            focus_on_map = gtk_window_get_focus_on_map(hud);
            // Ignoring the pointer empties the input shape, and turning it off again restores the
            // rectangles. Both are read right after each call.
            EXPECT_TRUE(shell::set_ignore_pointer("hud", true));
            shaped_rectangles = input_rectangles(hud);
            EXPECT_TRUE(shell::set_ignore_pointer("hud", false));
            restored_rectangles = input_rectangles(hud);
            // The move lands later, so the next step polls until the position reads back.
            EXPECT_TRUE(shell::set_outer_position("hud", { 900, 700 }));
            return true;
        },
        [&] {
            auto position = shell::outer_position("hud");
            return position && position->x == 900 && position->y == 700;
        },
        [&] {
            // Hiding from another thread is posted to the main thread, so the flag can be set
            // before the window is hidden. The next step waits for both.
            EXPECT_TRUE(spawn_detached("test-window-ops", [&] {
                EXPECT_TRUE(shell::hide_window("hud"));  // posted: answers at once
                hidden_from_thread = true;
            }));
            return true;
        },
        [&] { return hidden_from_thread && !*shell::is_window_visible("hud"); },
        [&] {
            EXPECT_TRUE(spawn_detached("test-window-ops", [] { (void)shell::show_window("hud"); }));
            return true;
        },
        [&] { return *shell::is_window_visible("hud"); },
    });
    ASSERT_EQ(harness.run(std::move(config)), 0);
    EXPECT_EQ(hud_size.width, 120);
    EXPECT_EQ(hud_size.height, 30);
    EXPECT_FALSE(decorated);
    EXPECT_FALSE(resizable);
    EXPECT_TRUE(skips_taskbar);
    EXPECT_FALSE(focus_on_map);
    EXPECT_EQ(shaped_rectangles, 0) << "an empty input shape lets the pointer through";
    EXPECT_GT(restored_rectangles, 0);
}

// Web processes started by this process.
std::vector<pid_t> web_processes() { return child_processes(::getpid(), "WebKitWebProces"); }

int web_process_count() { return static_cast<int>(web_processes().size()); }

// The main window is hidden before the ping. The HUD answers only after two animation frames, so
// one pong shows the HUD still draws frames while main is hidden. Both views share a single web
// process.
TEST(ShellWindows, TheHudSharesTheMainWebProcessAndWorksWhileMainIsHidden) {
    std::string const script = R"(
import { invoke, listen } from "/bridge.js";
if (location.hash === "#hud") {
  // Answers after two display frames, as the HUD's drawing loop needs them.
  await listen("ping", () => requestAnimationFrame(() => requestAnimationFrame(() => invoke("pong"))));
}
await invoke("page_ready");
)";
    ShellHarness harness;
    std::set<std::string> ready;
    int pongs = 0;
    // Returning false leaves the command to the harness. Each handled command is resolved with
    // null.
    harness.commands = [&](shell::Invocation& invocation) {
        if (invocation.command == "page_ready") ready.insert(invocation.window);
        else if (invocation.command == "pong" && invocation.window == "hud") ++pongs;
        else return false;
        invocation.responder.resolve(nullptr);
        return true;
    };
    shell::Config config;
    config.windows = { test_window("main"), hud_descriptor() };
    config.assets = make_test_assets(test_page_files(script));
    // The web processes are counted only once both pages have reported ready.
    int web_processes = -1;
    Steps steps({
        [&] {
            if (ready.size() < 2) return false;
            web_processes = web_process_count();
            EXPECT_TRUE(shell::hide_window("main"));
            return true;
        },
        [&] {
            if (*shell::is_window_visible("main")) return false;
            shell::app_handle().emit("ping");
            return true;
        },
        [&] { return pongs == 1; },
    });
    ASSERT_EQ(harness.run(std::move(config)), 0) << "pages ready: " << ready.size() << ", pongs: " << pongs;
    EXPECT_EQ(web_processes, 1);
}

TEST(ShellWindows, CloseRequestsCanBePrevented) {
    ShellHarness harness;
    shell::Config config;
    config.windows = { test_window("main"), test_window("other") };
    config.assets = make_test_assets(test_page_files(""));
    std::vector<std::string> events;
    shell::RunHooks hooks;
    // Main's close is turned into a hide and prevented. Other closes for real, so the recorded
    // order is main's request, other's request, then other's destruction.
    hooks.on_window_event = [&](std::string const& label, shell::WindowEvent& event) {
        bool const is_close = event.kind == shell::WindowEvent::Kind::CloseRequested;
        events.push_back(label + (is_close ? ":close" : ":destroyed"));
        if (is_close && label == "main") {
            (void)shell::hide_window(label);
            event.prevent_close = true;
        }
    };
    Steps steps({
        [&] {
            if (!toplevel_titled("main") || !gtk_widget_get_realized(GTK_WIDGET(toplevel_titled("other")))) return false;
            gtk_window_close(toplevel_titled("main"));
            gtk_window_close(toplevel_titled("other"));
            return true;
        },
        [&] { return !shell::has_window("other") && shell::has_window("main") && !*shell::is_window_visible("main"); },
    });
    ASSERT_EQ(harness.run(std::move(config), std::move(hooks)), 0);
    EXPECT_EQ(events, (std::vector<std::string> { "main:close", "other:close", "other:destroyed" }));
}

TEST(ShellWindows, MonitorsAndThePointer) {
    ShellHarness harness;
    shell::Config config;
    std::vector<shell::Monitor> monitors;
    struct Point {
        double x, y;
        bool inside;
    };
    // The monitor is 1280 × 800 at the origin, so (1279, 799) is its last pixel and (1280, 5) is
    // just outside. NaN must still give a result, just one with no monitor.
    Point const points[] = { { 100, 100, true }, { 0, 0, true }, { 1279, 799, true }, { 1280, 5, false },
        { -1, -1, false }, { NAN, 3, false } };
    shell::PointerPosition pointer;
    Steps steps({
        [&] {
            monitors = shell::available_monitors();
            for (auto const& point : points) {
                SCOPED_TRACE(point.x);
                auto found = shell::monitor_from_point(point.x, point.y);
                EXPECT_TRUE(found);
                EXPECT_EQ(found->has_value(), point.inside);
            }
            auto primary = shell::primary_monitor();
            EXPECT_TRUE(primary && primary->has_value());
            GdkDisplay* display = gdk_display_get_default();
            // The pointer is warped to (300, 200), and the next step waits until x reads 300.
            gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)),
                gdk_display_get_default_screen(display), 300, 200);
            return true;
        },
        [&] {
            auto got = shell::pointer_position();
            if (!got || got->x != 300) return false;
            pointer = *got;
            return true;
        },
    });
    ASSERT_EQ(harness.run(std::move(config)), 0);
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].x, 0);
    EXPECT_EQ(monitors[0].y, 0);
    EXPECT_EQ(monitors[0].width, 1280u);
    EXPECT_EQ(monitors[0].height, 800u);
    EXPECT_EQ(monitors[0].scale, 1.0);
    EXPECT_EQ(pointer.y, 200);
}

// Mesa lists llvmpipe as a device of its own; a GPU's device names its DRM node.
TEST(ShellSoftwareGl, OnlyADeviceWithADrmNodeCountsAsAGpu) {
    struct Case {
        char const* extensions;
        bool hardware;
    };
    // Only the exact token EGL_EXT_device_drm marks a GPU, in any position. A software token wins
    // even when drm is also listed, and render_node alone, a longer name, an empty string or null
    // all count as software.
    for (auto const& [extensions, hardware] : std::initializer_list<Case> {
             { "EGL_EXT_device_drm EGL_EXT_device_drm_render_node", true },
             { "EGL_EXT_device_drm_render_node EGL_EXT_device_drm", true },
             { "EGL_EXT_device_drm", true },
             { "EGL_MESA_device_software", false },
             { "EGL_MESA_device_software EGL_EXT_device_drm", false },
             { "EGL_EXT_device_drm_render_node", false },
             { "EGL_EXT_device_drmX", false },
             { "", false },
             { nullptr, false },
         })
        EXPECT_EQ(shell::is_hardware_device(extensions), hardware) << (extensions ? extensions : "(none)");
}

// Without a render node there is no GPU for GL: the views must know it.
bool has_render_node() {
    // The error_code overload makes a missing /dev/dri yield no entries instead of throwing.
    std::error_code error;
    for (auto const& entry : fs::directory_iterator("/dev/dri", error))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

// The policy as every view gets it, with WebKit free to composite (no variable forcing it off).
// Opaque views draw without GL compositing exactly when the only GL is software; the transparent
// HUD composites wherever it runs, since only that clears what its page stops drawing.
TEST(ShellSoftwareGl, EveryViewDrawsWithoutGlCompositingExactlyWhenTheOnlyGlIsSoftware) {
    ShellHarness harness;
    ScopedEnv env;
    // Unsetting the variable leaves the compositing choice to the shell's own policy.
    env.unset("WEBKIT_DISABLE_COMPOSITING_MODE");
    // Without a render node, only_software_gl must say so. With one, the result depends on the
    // device.
    if (!has_render_node()) {
        EXPECT_TRUE(shell::only_software_gl()) << "no render node, yet a GPU was found";
    }
    bool const software = shell::only_software_gl();
    shell::Config config;
    config.windows = { test_window("main"), hud_descriptor(), test_window("other", "index.html#other") };
    config.assets = make_test_assets(test_page_files(""));
    std::map<std::string, bool> composites;
    Steps steps({ [&] {
        // The compositing state is read once for each open window, by label.
        for (auto const& label : shell::window_labels()) composites[label] = shell::testing::uses_gl_compositing(label);
        return true;
    } });
    ASSERT_EQ(harness.run(std::move(config)), 0);
    EXPECT_EQ(composites, (std::map<std::string, bool> { { "hud", true }, { "main", !software }, { "other", !software } }));
}

// Where the only GL is software, the web processes paint on the CPU (through llvmpipe the
// composited HUD's tiles cost about twice as much) and llvmpipe wakes no threads of its own.
TEST(ShellSoftwareGl, WebProcessesPaintOnTheCpuExactlyWhenTheOnlyGlIsSoftware) {
    ShellHarness harness;
    ScopedEnv env;
    std::vector<std::string> const wanted = { "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1", "LP_NUM_THREADS=0" };
    env.unset("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    env.unset("LP_NUM_THREADS");
    // The environment is prepared before the run, so every web process started during it inherits
    // the result.
    shell::prepare_web_environment();
    shell::Config config;
    config.windows = { test_window("main"), hud_descriptor() };
    config.assets = make_test_assets(test_page_files(""));
    std::vector<std::string> environments;
    Steps steps({ [&] {
        // /proc/<pid>/environ holds NUL-ended NAME=value entries. Searching for "NAME=value\0"
        // matches only that exact value.
        for (int pid : web_processes()) environments.push_back(read_file(fs::path("/proc") / std::to_string(pid) / "environ"));
        return !environments.empty();
    } });
    ASSERT_EQ(harness.run(std::move(config)), 0);
    ASSERT_FALSE(environments.empty());
    for (auto const& environment : environments)
        for (auto const& variable : wanted)
            EXPECT_EQ(environment.find(variable + '\0') != std::string::npos, shell::only_software_gl()) << variable;
}

// Levels wait in the FIFO without waking the main thread; with nothing posted after them they
// still go out once their wait is up, here 300 ms after the last answer woke the loop.
TEST(ShellMainLoop, LevelsWithNothingPostedAfterThemReachThePageWithinASecond) {
    std::string const script = R"(
import { invoke, listen } from "/bridge.js";
let levels = 0;
await listen("audio-level", () => { if (++levels === 3) invoke("levels_arrived"); });
await invoke("page_ready");
)";
    ShellHarness harness;
    std::atomic<bool> emitted { false };
    // emitted_at is written on the detached thread before the atomic flag, and it is read only
    // after the flag is seen true.
    std::chrono::steady_clock::time_point emitted_at;
    std::optional<std::chrono::steady_clock::duration> arrived_after;
    harness.commands = [&](shell::Invocation& invocation) {
        if (invocation.command == "page_ready") {
            invocation.responder.resolve(nullptr);
            EXPECT_TRUE(spawn_detached("test-levels", [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the quiet spell before the levels
                emitted_at = std::chrono::steady_clock::now();
                emitted = true;
                for (double level : { 0.1, 0.2, 0.3 }) shell::app_handle().emit("audio-level", level);
            }));
            return true;
        }
        if (invocation.command == "levels_arrived") {
            if (emitted) arrived_after = std::chrono::steady_clock::now() - emitted_at;
            invocation.responder.resolve(nullptr);
            shell::request_exit(0);
            return true;
        }
        return false;
    };
    shell::Config config;
    config.windows = { test_window("main") };
    config.assets = make_test_assets(test_page_files(script));
    // The 30-second limit leaves room for a slow start. The assertion below checks the real bound.
    ASSERT_EQ(harness.run(std::move(config), {}, std::chrono::seconds(30)), 0) << "the levels never reached the page";
    ASSERT_TRUE(arrived_after);
    EXPECT_LT(*arrived_after, std::chrono::seconds(1));
}

TEST(ShellMainLoop, TheFifoKeepsEveryThreadsOrder) {
    ShellHarness harness;
    constexpr int THREADS = 4, PER_THREAD = 500, EARLY = 10;
    // ran is touched only by tasks on the main thread, so it needs no lock.
    std::vector<std::pair<int, int>> ran;  // main thread only
    bool setup_returned = false;
    bool early_after_setup = true;
    // Each task records its thread and sequence number. The last of all the expected tasks ends
    // the run.
    auto record = [&ran](int thread, int sequence) {
        return [&ran, thread, sequence] {
            ran.emplace_back(thread, sequence);
            if (ran.size() == std::size_t(THREADS * PER_THREAD + EARLY)) shell::request_exit(0);
        };
    };
    // These tasks are posted before the loop exists. They must wait until setup has returned and
    // then run first, in order.
    for (int i = 0; i < EARLY; ++i)
        shell::post_to_main([&, i, task = record(-1, i)] {
            early_after_setup = early_after_setup && setup_returned;
            task();
        });
    shell::RunHooks hooks;
    hooks.setup = [&]() -> Result<void> {
        for (int t = 0; t < THREADS; ++t)
            if (!spawn_detached("test-poster", [&, t] {
                    for (int i = 0; i < PER_THREAD; ++i) shell::post_to_main(record(t, i));
                }))
                return Error { "no thread" };
        setup_returned = true;
        return {};
    };
    ASSERT_EQ(harness.run(shell::Config {}, std::move(hooks)), 0);
    ASSERT_EQ(ran.size(), std::size_t(THREADS * PER_THREAD + EARLY));
    EXPECT_TRUE(early_after_setup) << "tasks posted before the loop wait for the setup step";
    for (int i = 0; i < EARLY; ++i) EXPECT_EQ(ran[i], std::make_pair(-1, i));
    std::vector<int> next(THREADS, 0);
    // Each poster's sequence numbers must come out 0, 1, 2… with no gap. How the threads
    // interleave is free.
    for (auto const& [thread, sequence] : ran) {
        if (thread < 0) continue;
        EXPECT_EQ(sequence, next[thread]) << "thread " << thread;
        next[thread] = sequence + 1;
    }
}

TEST(ShellMainLoop, AFailedSetupEndsTheRun) {
    ShellHarness harness;
    shell::RunHooks hooks;
    hooks.setup = []() -> Result<void> { return Error { "トレイを作れません" }; };
    // An error from setup ends the run with exit code 1.
    EXPECT_EQ(harness.run(shell::Config {}, std::move(hooks)), 1);
}

}
}
