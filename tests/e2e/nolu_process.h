#pragma once
// The real nolu binary started by a test, with its own HOME and its standard output and
// error in separate files; and the X11 queries the start-up tests look at.
#include "support/support.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace nolu::test {

using Window = unsigned long;  // an X window id, without pulling Xlib's macros into tests

// What nolu prints once the X server records keys for it: keys pressed before it are lost,
// and the listener's start line comes earlier.
inline constexpr char KEYS_RECORDED[] = "[hotkey] キーの記録を開始しました";

// As a value in NoluProcess's `env`: the variable is removed from nolu's environment.
inline constexpr char UNSET_ENV[] = "\x1f(unset)";

class NoluProcess {
public:
    // Starts build/nolu (or `program`) with `args`; `home` becomes HOME (XDG folders inside it).
    // LeakSanitizer is on: the destructor stops nolu with SIGTERM, which the test build takes
    // as "quit", and fails the test when nolu reports leaks or does not end normally.
    NoluProcess(fs::path const& home, std::vector<std::string> const& args = {},
        std::vector<std::pair<std::string, std::string>> const& env = {}, fs::path const& program = {});
    ~NoluProcess();
    NoluProcess(NoluProcess const&) = delete;
    NoluProcess& operator=(NoluProcess const&) = delete;

    static fs::path binary();
    pid_t pid() const { return m_service.pid(); }
    std::string out() const;
    std::string err() const;
    bool wait_for_out(std::string const& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    bool wait_for_err(std::string const& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // The exit code once the process has ended by itself; nothing on timeout or a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool running() { return m_service.running(); }
    // Names of the process's threads (from /proc).
    std::vector<std::string> thread_names() const;

private:
    TempDir m_logs;
    Service m_service;
};

struct WindowGeometry {
    int x = 0;  // the client area in root coordinates
    int y = 0;
    int width = 0;
    int height = 0;
};

// A display connection of the test's own for looking at nolu's windows.
class XQuery {
public:
    XQuery();
    ~XQuery();
    XQuery(XQuery const&) = delete;
    XQuery& operator=(XQuery const&) = delete;

    // The top-level client window whose title is exactly `title`, mapped or not.
    std::optional<Window> find(std::string const& title);
    std::optional<Window> wait_for(std::string const& title, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool is_viewable(Window window);
    bool is_iconic(Window window);
    WindowGeometry geometry(Window window);
    std::optional<std::pair<int, int>> min_size(Window window);
    std::vector<std::string> net_wm_state(Window window);
    std::vector<long> frame_extents(Window window);
    Window active_window();
    // True while the server has the key with this key code down.
    bool key_is_down(unsigned code);
    // Asks the window manager to close / iconify the window, as its buttons do.
    void request_close(Window window);
    void iconify(Window window);
    void activate(Window window);
    // A plain window of the test's own (it stays while this connection lives).
    Window open_window(std::string const& title);
    // Takes the screen's compositing-manager selection, as a compositing manager does, so that
    // programs started afterwards take the screen for composited (while this connection lives).
    void claim_compositing_manager();
    void move_resize(Window window, int x, int y, int width, int height);
    // Clicks at the root position (x, y) through XTest; true when `window` got the press.
    bool click_reaches(Window window, int x, int y);
    // The top-level child of the root under (x, y), as the server finds it for input.
    Window frame_at(int x, int y);
    Window parent_of(Window window);
    // The pixels of the window, true when more than one colour shows (the page has painted).
    bool has_painted(Window window);

private:
    std::optional<std::string> title_of(Window window);
    _XDisplay* m_display = nullptr;
};

}
