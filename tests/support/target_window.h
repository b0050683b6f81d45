#pragma once
// Starts the tests' own X11 target window (nolu_target_window) and reads what it logged:
// the pastes it received (Ctrl+V or Shift+Insert, each with the CLIPBOARD text read at that
// moment) and the Return keys. Needs a running X server (XServer) with a window manager.
#include "support.h"

#include <chrono>
#include <string>
#include <vector>

namespace nolu::test {

struct Paste {
    std::string keys;  // "ctrl+v" or "shift+insert"
    std::string text;
};

class TargetWindow {
public:
    struct Options {
        std::string instance = "nolu-target";  // the first WM_CLASS value
        std::string class_name = "NoluTarget"; // the second, which xdotool prints
        std::chrono::milliseconds read_delay { 0 };  // a slow window reads the clipboard this long after the keystroke
    };
    TargetWindow() : TargetWindow(Options {}) {}
    // Starts the window and waits until it is the active window.
    explicit TargetWindow(Options options);
    TargetWindow(TargetWindow const&) = delete;
    TargetWindow& operator=(TargetWindow const&) = delete;

    unsigned long window_id() const { return m_window; }
    std::vector<std::string> lines() const;
    std::vector<Paste> pastes() const;  // "paste-failed" lines count as a paste with keys "failed"
    std::size_t return_keys() const;
    bool wait_for_pastes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    TempDir m_dir;
    Service m_service;
    unsigned long m_window = 0;
};

}
