#pragma once
// Puts a finished text into the focused window, and names that window's class.
// X11: paste through the clipboard with a synthetic keystroke; Wayland: the clipboard plus
// an outside typing tool (wtype, else ydotool). Everything blocks the calling thread.
#include "core/result.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::inject {

class TextInjector {
public:
    virtual ~TextInjector() = default;
    // `text` (UTF-8, may be empty) goes in; `restore_clipboard` puts the earlier clipboard
    // text back afterwards (X11 only, after the call returns), `auto_enter` presses Enter after it. A failed Enter or
    // restore is printed and never an error: the result tells only whether the text went in.
    [[nodiscard]] virtual Result<void> inject(std::string_view text, bool restore_clipboard, bool auto_enter) = 0;
};

class X11Injector final : public TextInjector {
public:
    [[nodiscard]] Result<void> inject(std::string_view text, bool restore_clipboard, bool auto_enter) override;
};

class WaylandInjector final : public TextInjector {
public:
    [[nodiscard]] Result<void> inject(std::string_view text, bool restore_clipboard, bool auto_enter) override;
};

// Both take the process-wide injection lock for the whole call, so two injections never
// interleave. On X11 the earlier clipboard text is put back on a thread of its own once the
// window has read the text (at most 2 s after the keys); the call returns after the keys.
// A paste that comes while that restore still waits takes the earlier texts over.
[[nodiscard]] Result<void> inject_x11(std::string_view text, bool restore_clipboard, bool auto_enter);
[[nodiscard]] Result<void> inject_wayland(std::string_view text, bool restore_clipboard, bool auto_enter);

// Waits until no clipboard restore is waiting or running; false when `timeout` came first.
bool wait_for_restores(std::chrono::milliseconds timeout);

// The form for the desktop as storage::is_wayland() sees it now; make one at each use.
std::unique_ptr<TextInjector> injector_for_desktop();

// True while an injection sends synthetic key events (the paste keystroke, the modifier
// releases before it, Enter, or a Wayland typing tool) and for INJECT_GRACE after the last
// one, which covers their late delivery through the RECORD extension. The key handler
// ignores key events while this holds, so a paste's Control or Shift never starts, stops
// or cancels a recording.
inline constexpr std::chrono::milliseconds INJECT_GRACE { 250 };
bool is_injecting();

// An injection lifts the keys the user still holds (a held hotkey, a Control) for its
// keystrokes and presses them again after. The key handler passes every key event here
// first: true when it is one of those lifts or presses (each is taken once), so a held key
// goes on being held.
bool take_own_key_event(unsigned x_code, bool press);

// Lower-case fragments of terminal window classes; any one inside the ASCII-lower-cased
// class marks a terminal ("steam" counts, through "st").
inline constexpr std::array<std::string_view, 12> TERMINAL_CLASSES = { "gnome-terminal", "konsole", "xterm",
    "alacritty", "kitty", "terminator", "tilix", "xfce4-terminal", "wezterm", "st", "urxvt", "foot" };
bool is_terminal_class(std::string_view window_class);

// The focused X11 window's class: xdotool's class name, else the instance name from
// xprop's WM_CLASS, else "". Never fails.
std::string active_window_class();

// Runs `program` (no shell, no stdin, no time limit) and returns its trimmed stdout, decoded
// as lossy UTF-8, when it exited with 0 and printed something.
std::optional<std::string> command_stdout(std::string const& program, std::vector<std::string> const& args);

// True when `which <program>` runs and exits with 0.
bool has_tool(std::string const& program);

}
