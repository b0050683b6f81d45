// The handlers of window, tray and second-start events, and the two window operations.
#include "lib/lib.h"

#include "core/log.h"

namespace nolu::app {

namespace {
constexpr char const* MAIN_WINDOW = "main";
constexpr char const* HUD_WINDOW = "hud";
}

// Turns a close request into a hide and sets prevent_close so the shell keeps the window alive for
// show_main_window or show_hud to show again. Every other event kind passes through untouched.
void on_window_event(std::string const& label, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested)
        return;
    (void)shell::hide_window(label);
    event.prevent_close = true;
}

// An unknown item id does nothing. "quit" asks the shell to exit with status 0.
void on_tray_menu_event(std::string const& item_id) {
    if (item_id == "quit")
        shell::request_exit(0);
    else if (item_id == "show")
        show_main_window();
}

// Only a left click reported at the button's release opens the main window. Presses and other
// buttons are ignored.
void on_tray_icon_event(shell::TrayIconEvent const& event) {
    if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left
        && event.state == shell::MouseButtonState::Up)
        show_main_window();
}

void on_second_instance(std::vector<std::string>, std::string) {
    log::info("[startup] 既に起動しているため、既存のウィンドウを表示します");
    // GTK belongs to the main thread; this runs on the single-instance thread.
    shell::post_to_main([] { show_main_window(); });
}

// Does nothing when there is no main window. Otherwise it unminimises before showing and focusing,
// and ignores each step's result.
void show_main_window() {
    if (!shell::has_window(MAIN_WINDOW))
        return;
    (void)shell::unminimize_window(MAIN_WINDOW);
    (void)shell::show_window(MAIN_WINDOW);
    (void)shell::focus_window(MAIN_WINDOW);
}

// Prefers the monitor under the pointer and falls back to the primary one. The monitor may still
// be empty when it reaches hud_position, and the HUD stays hidden when no position comes back.
void show_hud() {
    if (!shell::has_window(HUD_WINDOW))
        return;
    std::optional<shell::Monitor> monitor;
    if (auto pointer = shell::pointer_position()) {
        if (auto found = shell::monitor_from_point(pointer->x, pointer->y))
            monitor = *found;
    }
    if (!monitor) {
        if (auto primary = shell::primary_monitor())
            monitor = *primary;
    }
    auto const position = hud_position(monitor);
    if (!position)
        return;
    (void)shell::set_outer_position(HUD_WINDOW, *position);
    (void)shell::show_window(HUD_WINDOW);
    (void)shell::set_always_on_top(HUD_WINDOW, true);
}

// For callers off the main thread, as on_second_instance is: the HUD work is queued to run on the
// main thread.
void show_hud_on_main() {
    shell::post_to_main([] { show_hud(); });
}

}
