#pragma once
// A headless sway with Xwayland for one test, and a foot window that records what is typed
// into it. wlroots refuses to run as root, so a test run as root starts both as the
// unprivileged user "nolu-wayland" (created on first use); otherwise as the test's own user.
#include "support/support.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nolu::test {

// Sets WAYLAND_DISPLAY (the socket's full path, so clients need no XDG_RUNTIME_DIR) and
// DISPLAY (the compositor's Xwayland) while it lives.
class WaylandSession {
public:
    WaylandSession();
    ~WaylandSession();
    WaylandSession(WaylandSession const&) = delete;
    WaylandSession& operator=(WaylandSession const&) = delete;

    fs::path const& socket() const { return m_socket; }
    std::string const& x_display() const { return m_x_display; }
    // A folder that the session's user owns and the test can read.
    fs::path const& user_home() const { return m_home; }
    // Runs swaymsg against this compositor; true when the command succeeded.
    bool swaymsg(std::vector<std::string> const& args) const;
    // Starts a Wayland client as the session's user, in its own process group.
    Service start_client(std::vector<std::string> argv, fs::path const& log_file) const;
    std::string log() const;

private:
    TempDir m_dir;
    ScopedEnv m_env;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    fs::path m_runtime;
    fs::path m_home;
    fs::path m_socket;
    fs::path m_ipc_socket;
    std::string m_x_display;
    Service m_sway;
};

// foot running `cat` with the terminal's line editing off, so every character reaches the
// file as it arrives; the window has the keyboard focus once the constructor returns.
class TypingTarget {
public:
    explicit TypingTarget(WaylandSession const& session);
    std::string typed() const;
    // Waits until everything that arrived is exactly `expected`.
    bool wait_for(std::string const& expected, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    fs::path m_file;
    Service m_foot;
};

}
