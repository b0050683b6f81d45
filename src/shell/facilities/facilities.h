#pragma once
// Desktop facilities of the shell: one running instance per user session, the tray icon,
// the login-autostart entry and restarting the program.
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::shell {

// ---- Single instance over the session bus ----

// Holds the session-bus name of the running instance and answers later starts. The
// callback runs on the facility's own thread ("nolu-instance"), never on the main thread.
class SingleInstance {
public:
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;
    enum class Outcome {
        Running,     // this process is the instance (or there is no bus to enforce it)
        HandedOver,  // another instance runs and was given this start; exit with code 0
    };

    // Claims the name derived from `identifier` (for example "com.nolu.app"). When another
    // process holds it, calls its "ExecuteCallback" with `args` and `cwd`. Without a session
    // bus it prints one warning line and runs unenforced. The error: the running instance
    // holds the name but could not be reached.
    static Result<std::unique_ptr<SingleInstance>> start(std::string_view identifier,
        std::vector<std::string> const& args, std::string const& cwd, Callback callback);
    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    Outcome outcome() const { return m_outcome; }
    // Gives the name up at once, so that a program started next becomes the instance.
    void release();
    // Takes the name back after release(), when the program meant to follow did not start.
    // The error: the bus refused, or another start took the name meanwhile.
    Result<void> reclaim();

    struct Impl;

private:
    explicit SingleInstance(Outcome outcome, std::unique_ptr<Impl> impl);
    Outcome m_outcome;
    std::unique_ptr<Impl> m_impl;
};

// The bus name and object path the instance is reached at.
std::string single_instance_bus_name(std::string_view identifier);
std::string single_instance_object_path(std::string_view identifier);

// ---- Tray icon ----

struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // 8-bit RGBA, row by row from the top
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState state = MouseButtonState::Up;
};

struct TrayOptions {
    std::string id;
    TrayImage icon;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;
    std::function<void(std::string const& item_id)> on_menu_event;
    std::function<void(TrayIconEvent const&)> on_icon_event;
};

// A tray icon with its menu, kept until destroyed. Made on the main thread after GTK is up;
// the handlers run there. Uses libayatana-appindicator (or libappindicator) when one can be
// loaded, else an XEmbed status icon; the status icon, also as the indicator's fallback while
// no tray host is on the bus, only on an X11 screen.
class Tray {
public:
    enum class Backend { AppIndicator, StatusIcon };
    static Result<std::unique_ptr<Tray>> create(TrayOptions options);
    virtual ~Tray() = default;
    virtual Backend backend() const = 0;
};

// ---- Login autostart ----

// The quoted Exec value of a desktop entry for `program` followed by `args`; refuses text that
// would break the entry (a line break, invalid UTF-8).
Result<std::string> desktop_exec_line(std::filesystem::path const& program, std::vector<std::string> const& args);
// Unquotes an Exec value back into its arguments (the inverse of desktop_exec_line).
Result<std::vector<std::string>> parse_desktop_exec_line(std::string_view exec);

// The login entry "<product>.desktop" in $XDG_CONFIG_HOME/autostart (else ~/.config/autostart)
// that starts `program` with `args`. Error texts are user-readable Japanese.
class Autostart {
public:
    Autostart(std::string product_name, std::filesystem::path program, std::vector<std::string> args);
    std::filesystem::path entry_path() const;
    Result<bool> is_enabled() const;
    Result<void> enable() const;
    Result<void> disable() const;

private:
    std::string m_product_name;
    std::filesystem::path m_program;
    std::vector<std::string> m_args;
};

// This program's own executable (from /proc/self/exe).
Result<std::filesystem::path> current_executable();

// ---- Restart ----

// Releases `instance` (may be null) and starts `program` with `args` as a detached process;
// the caller then ends this process. When the program cannot be started, `instance` takes its
// name back and this process runs on as the instance.
Result<void> start_replacement(SingleInstance* instance, std::filesystem::path const& program,
    std::vector<std::string> const& args);

}
