#pragma once
// The program: start-up, the setup step, the tray and window handlers, the HUD placement
// and the login-autostart sync.
#include "core/result.h"
#include "state/app_state.h"
#include "shell/facilities/facilities.h"
#include "shell/shell.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::app {

inline constexpr char const* PRODUCT_NAME = "NOLU";
inline constexpr char const* AUTOSTART_ARG = "--autostart";
inline constexpr char const* TRAY_TOOLTIP = "NOLU — 右Alt長押しで音声入力";

// ---- Start-up ----

// Configures the shell and runs it on the calling (main) thread; ends the process with the
// loop's exit code.
[[noreturn]] void run(int argc, char** argv);
// The state registered by `run`; valid once `run` has built it.
AppState const& app_state();

// The command hook given to the shell: dispatch_command with the state `run` registered.
bool invoke_handler(shell::Invocation& invocation);
// Runs the command of the table that bears the invocation's exact name and returns true;
// false, leaving it unanswered, for any other name. Inline commands answer before the
// call returns; the task commands (ai_test, submit_report, download_engine,
// download_model) answer later from a worker of the shell's task runtime.
bool dispatch_command(shell::Invocation& invocation, AppState const& state);

// The setup step: tray, HUD, platform warning, "--autostart", autostart sync, history,
// worker threads. `args` is the command line, the program's path included.
Result<void> setup_app(std::vector<std::string> const& args);

// ---- Windows and tray ----

void on_window_event(std::string const& label, shell::WindowEvent& event);
void on_tray_menu_event(std::string const& item_id);
void on_tray_icon_event(shell::TrayIconEvent const& event);
// Runs on the single-instance thread; the window work goes to the main thread.
void on_second_instance(std::vector<std::string> args, std::string cwd);
void show_main_window();
// Places the HUD at the bottom centre of the monitor under the pointer and shows it (main thread).
void show_hud();
// Posts show_hud to the main thread and returns at once (any thread).
void show_hud_on_main();

// ---- HUD placement ----

inline constexpr double HUD_WIDTH = 120;
inline constexpr double HUD_HEIGHT = 30;
inline constexpr double HUD_BOTTOM_MARGIN = 90;

// Clamped to the signed 32-bit range, then truncated toward zero; NaN gives 0.
std::int32_t saturating_i32(double value);
// The HUD's outer position in physical pixels on `monitor`; nothing without a monitor.
std::optional<shell::Position> hud_position(std::optional<shell::Monitor> const& monitor);

// ---- HUD on a screen without compositing ----

// What the HUD's view draws, followed from the events the native side sends it: the view's own
// rules (a recording shows the pill, a status text the spinner, an empty status or the hide
// timer nothing). Without a compositing manager its transparent window would show as a black
// box, so there the window is mapped only while the view draws something.
class HudViewMirror {
public:
    enum class Mode { Idle, Recording, Busy };
    struct HideTimer {
        std::uint64_t id = 0;
        std::chrono::milliseconds delay {};
    };
    static constexpr std::chrono::milliseconds LONG_TIME { 120'000 };
    static constexpr std::chrono::milliseconds SHORT_TIME { 3'000 };

    // Each returns the hide timer to arm when the event starts one; arming one replaces the last.
    std::optional<HideTimer> on_recording_changed(bool recording);
    std::optional<HideTimer> on_status(std::string_view text);
    void on_hide_timer(std::uint64_t id);
    Mode mode() const { return m_mode; }

private:
    HideTimer start_timer(std::chrono::milliseconds delay);

    Mode m_mode = Mode::Idle;
    std::uint64_t m_armed = 0;  // id of the pending hide timer; 0: none
    std::uint64_t m_next_id = 1;
};

// Hands every event to `windows` and follows "recording-changed" and "status" on the main
// thread, mapping and unmapping the HUD on a screen that is not composited (any thread).
std::shared_ptr<AppHandle> hud_following_app_handle(std::shared_ptr<AppHandle> windows);
// True when the HUD stays mapped all the time (a composited screen; main thread).
bool hud_always_mapped();

// ---- Login autostart ----

// Brings the login entry in line with `wanted`, printing the change or its failure.
void sync_autostart(shell::Autostart const& autostart, bool wanted);
// The same with the facility that `run` registered (nothing before that).
void sync_autostart(bool wanted);

}
