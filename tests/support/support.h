#pragma once
// Test support shared by every module's tests: temporary folders, environment changes,
// stand-in programs, child services and waits for real conditions.
#include "core/app_handle.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace nolu::test {

namespace fs = std::filesystem;

// A fresh folder under the system temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    fs::path const& path() const { return m_path; }
    fs::path operator/(fs::path const& child) const { return m_path / child; }

private:
    fs::path m_path;
};

// Sets or unsets environment variables and puts the old values back at destruction.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;
    void set(std::string const& name, std::string const& value);
    void unset(std::string const& name);
    // Puts `dir` in front of PATH.
    void prepend_path(fs::path const& dir);

private:
    void remember(std::string const& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

std::string read_file(fs::path const& path);
// The processes whose /proc folder passes `test`.
std::vector<pid_t> processes_where(std::function<bool(fs::path const& proc)> const& test);
// The processes whose parent is `parent` and whose name (cut to 15 characters by the kernel)
// starts with `name_prefix` ("" for all).
std::vector<pid_t> child_processes(pid_t parent, std::string const& name_prefix = "");
struct ThreadTime {
    std::string name;
    long long ran_ns = 0;  // run so far
};
// The threads of a process, none once it has gone.
std::vector<ThreadTime> thread_times(pid_t pid);
void write_file(fs::path const& path, std::string const& bytes);
// Writes an executable script (mode 0755); the text should start with "#!".
fs::path write_script(fs::path const& path, std::string const& text);
// The directory that holds a program found in PATH, or nothing.
std::optional<fs::path> find_program(std::string const& name);

// Polls `condition` until it holds or `timeout` passes; true when it held.
bool wait_until(std::function<bool()> const& condition,
    std::chrono::milliseconds timeout = std::chrono::seconds(10),
    std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// A background program a test starts and stops: its own process group, killed and
// reaped at destruction. Output goes to a log file in `log_dir` (or is discarded).
class Service {
public:
    Service() = default;
    Service(Service&& other) noexcept;
    Service& operator=(Service&& other) noexcept;
    ~Service();
    static Service start(std::vector<std::string> argv,
        std::vector<std::pair<std::string, std::string>> extra_env = {},
        std::optional<fs::path> log_file = std::nullopt);
    // Takes over a child that the caller forked into its own process group.
    static Service adopt(pid_t pid);
    pid_t pid() const { return m_pid; }
    bool running();
    // Sends SIGTERM (then SIGKILL after 3 s) and reaps; returns the wait status.
    int stop();

private:
    pid_t m_pid = -1;
    int m_status = 0;
};

// True while a process of that id exists and has not ended (a zombie counts as ended).
bool process_alive(pid_t pid);

// An application handle that records every event for the test to look at.
class RecordingAppHandle : public AppHandle {
public:
    struct Event {
        std::string name;
        std::string payload_json;
    };
    void emit_json(std::string_view event, std::string payload_json) override;
    std::vector<Event> events() const;
    std::vector<std::string> payloads(std::string_view name) const;
    // Waits until `count` events named `name` have arrived.
    bool wait_for(std::string_view name, std::size_t count = 1,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// A private X server (Xvfb with openbox) for one test; sets DISPLAY while it lives.
class XServer {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        bool window_manager = true;
    };
    XServer() : XServer(Options {}) {}
    explicit XServer(Options options);
    ~XServer();
    std::string const& display() const { return m_display; }

private:
    TempDir m_dir;
    ScopedEnv m_env;
    Service m_xvfb;
    Service m_wm;
    std::string m_display;
};

}
