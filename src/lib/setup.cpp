// The setup step: everything of the program that the configuration does not make.
#include "lib/lib.h"
#include "lib/startup_internal.h"

#include "audio/recorder/cue.h"
#include "audio/recorder/recorder.h"
#include "core/log.h"
#include "core/thread.h"
#include "engine/engine.h"
#include "hotkey/hotkey.h"
#include "storage/event_log.h"
#include "storage/history.h"
#include "storage/platform.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace nolu::app {

namespace {

// Logs the line and ends the process with code 1. It is used for parts that dictation cannot run
// without.
[[noreturn]] void stop_program(std::string const& line) {
    log::err(line);
    end_process(1);
}

shell::WindowDescriptor hud_descriptor() {
    shell::WindowDescriptor hud;
    hud.label = "hud";
    hud.page = "index.html#hud";
    hud.title = "NOLU HUD";
    // The size is truncated to int: 120 × 30, the same constants that hud_position centres with.
    hud.inner_size = { static_cast<int>(HUD_WIDTH), static_cast<int>(HUD_HEIGHT) };
    hud.resizable = false;
    // setup_app overrides this for screens without compositing.
    hud.visible = true;
    hud.transparent = true;
    hud.decorations = false;
    hud.always_on_top = true;
    hud.focus = false;
    hud.skip_taskbar = true;
    return hud;
}

}

Result<void> setup_app(std::vector<std::string> const& args) {
    // Called in the setup step, after the toolkit has its display, as watch_display_loss requires.
    watch_display_loss();
    std::vector<shell::TrayMenuItem> menu {
        { "show", "ウィンドウを表示" },
        { "quit", "終了" },
    };

    auto icon = shell::default_window_icon();
    // stop_program does not return, so icon is known to be set from here on.
    if (!icon)
        stop_program("default window icon (icons/ に設定済み)");

    shell::TrayOptions tray;
    tray.id = "main-tray";
    tray.icon = shell::TrayImage { icon->width, icon->height, icon->rgba };
    tray.tooltip = TRAY_TOOLTIP;
    tray.menu = std::move(menu);
    tray.menu_on_left_click = false;
    tray.on_menu_event = on_tray_menu_event;
    tray.on_icon_event = on_tray_icon_event;
    auto made = shell::Tray::create(std::move(tray));
    // A tray failure goes back to the shell as setup's error instead of ending the process here.
    if (!made)
        return made.error();
    startup().tray = std::move(*made);

    // Without compositing the empty HUD would be a black box: it waits unmapped for a recording.
    auto hud_window = hud_descriptor();
    // Without compositing, the window is created unmapped, and follow_mode maps it once the view
    // starts drawing.
    hud_window.visible = hud_always_mapped();
    if (auto hud = shell::create_window(hud_window); !hud)
        return hud.error();
    (void)shell::set_ignore_pointer("hud", true);
    // show_hud places the HUD on the monitor under the pointer. Without compositing, this waits
    // for the first recording instead.
    if (hud_always_mapped())
        show_hud();

    if (auto warning = storage::wayland_warning()) {
        log::warn("[platform] {}", *warning);
        storage::record_event("platform: " + *warning);
    }

    AppState const& state = app_state();
    Settings const settings = state.settings->copy();

    // When started at login, the main window is hidden and the program stays in the tray.
    if (std::find(args.begin(), args.end(), AUTOSTART_ARG) != args.end()) {
        if (shell::has_window("main"))
            (void)shell::hide_window("main");
        log::info("[startup] 自動起動のためウィンドウは非表示（トレイに常駐）");
    }

    // Every start brings the login entry in line with the saved setting.
    sync_autostart(settings.launch_at_login);

    // Prints its own failure line; the program then runs without history.
    storage::open_history_db();

    hotkey::set_show_hud_hook(show_hud_on_main);
    // Audio capture and its level emitter are both required; if either fails to start, the process
    // ends with code 1.
    if (auto started = audio::start_audio_thread(state.recorder); !started)
        stop_program("failed to spawn audio thread: " + started.error().message);
    if (auto started = audio::start_level_emitter(shell::app_handle(), state.recorder); !started)
        stop_program("failed to spawn audio-emit thread: " + started.error().message);
    // Without the player the cues are silent; dictation goes on.
    if (auto started = audio::start_cue_player(); !started)
        log::warn("[audio] 合図音のスレッドを起動できません: {}", started.error().message);
    (void)engine::start_engine_check(settings.model);  // optional: a failed start is dropped
    // The hotkey thread sends its events through the HUD-following handle, so recording and status
    // changes also map or unmap the HUD.
    auto listener = [app = hud_following_app_handle(shell::shared_app_handle()), state] {
        hotkey::hotkey_listener(app, state);
    };
    // The hotkey thread is detached and nothing joins it; the process ends through end_process.
    if (auto started = spawn_detached("nolu-hotkey", std::move(listener)); !started)
        stop_program("failed to spawn hotkey thread: " + started.error().message);
    return {};
}

}
