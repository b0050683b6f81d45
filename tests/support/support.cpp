/*
 * Provides the plumbing the fixtures share: temporary folders, environment changes that are undone
 * at scope end, file helpers, PATH lookup, polling, and Service, which forks a command into its
 * own process group and stops that whole group. RecordingAppHandle collects emitted events under a
 * mutex and lets tests wait for them. XServer starts Xvfb through Service::adopt and optionally a
 * window manager, exporting DISPLAY through ScopedEnv. The /proc helpers report whether a process
 * is alive, which children it has and how much CPU time each thread has used.
 */
#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace nolu::test {

TempDir::TempDir() {
    char const* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so the folder goes under /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nolu-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // canonical resolves any symlinks in the base, so the stored path is the real one.
    m_path = fs::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Restore permissions a test may have taken away before removing.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    // Errors are ignored throughout, so a folder that cannot be fully removed never makes the
    // destructor throw.
    fs::remove_all(m_path, ignored);
}

ScopedEnv::~ScopedEnv() {
    // Values are restored in reverse order, so a name changed several times ends with the value
    // saved at its first change. For example, setting A=1 and then A=2 over an unset A saves
    // nullopt and then '1'; undoing '1' and then nullopt leaves A unset.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

void ScopedEnv::remember(std::string const& name) {
    char const* old = std::getenv(name.c_str());
    // Every change records the value it replaces, and duplicate entries are kept, which the
    // reverse replay relies on.
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(std::string const& name, std::string const& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(std::string const& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

void ScopedEnv::prepend_path(fs::path const& dir) {
    // An unset or empty PATH gets no trailing colon. For example, "/opt/t" over "/usr/bin" gives
    // "/opt/t:/usr/bin", and over an empty PATH gives just "/opt/t".
    char const* old = std::getenv("PATH");
    set("PATH", dir.string() + (old && *old ? std::string(":") + old : std::string()));
}

std::string read_file(fs::path const& path) {
    // A file that cannot be opened reads as an empty string rather than throwing.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(fs::path const& path, std::string const& bytes) {
    // Missing parent folders are created, and an existing file is truncated.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

fs::path write_script(fs::path const& path, std::string const& text) {
    write_file(path, text);
    // The owner gets all rights; group and others get read and execute.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
            | fs::perms::others_read | fs::perms::others_exec);
    return path;
}

// Returns the PATH folder that holds an executable with this name, not the full path to it. Empty
// entries are skipped rather than taken as the current folder.
std::optional<fs::path> find_program(std::string const& name) {
    char const* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return fs::path(dir);
    }
    return std::nullopt;
}

bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds timeout,
    std::chrono::milliseconds interval) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

// The moved-from object is left with pid -1, so its destructor stops nothing.
Service::Service(Service&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)), m_status(other.m_status) {}

Service& Service::operator=(Service&& other) noexcept {
    if (this != &other) {
        // Assigning over a running service stops that service first.
        stop();
        m_pid = std::exchange(other.m_pid, -1);
        m_status = other.m_status;
    }
    return *this;
}

Service::~Service() { stop(); }

Service Service::start(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> extra_env,
    std::optional<fs::path> log_file) {
    // Both child and parent call setpgid, so the new group exists whichever of them runs first.
    pid_t const pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // Within the child, its own process group lets stop() signal everything it spawns. stdin comes
    // from /dev/null, and stdout and stderr go either to the log, which is appended to, or to
    // /dev/null.
    if (pid == 0) {
        ::setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        int out = log_file ? ::open(log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644) : ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // The extra variables are set only in the child, on top of the inherited environment.
        for (auto const& [name, value] : extra_env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        // execvp searches PATH for argv[0]; if exec fails, the child exits with status 127.
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    Service service;
    service.m_pid = pid;
    return service;
}

// stop() signals -pid, so an adopted child must lead its own process group.
Service Service::adopt(pid_t pid) {
    Service service;
    service.m_pid = pid;
    return service;
}

// Reaps the child without blocking if it has ended, keeping its status and clearing the pid. A
// child that has not yet been reaped counts as running.
bool Service::running() {
    if (m_pid < 0) return false;
    pid_t const done = ::waitpid(m_pid, &m_status, WNOHANG);
    if (done == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

int Service::stop() {
    // An empty or already stopped service returns the status saved when it was reaped.
    if (m_pid < 0) return m_status;
    ::kill(-m_pid, SIGTERM);
    // Sends SIGTERM to the whole group, then polls every 5 ms for up to 3 s before falling back to
    // SIGKILL and a blocking wait.
    bool const ended = wait_until([&] { return ::waitpid(m_pid, &m_status, WNOHANG) == m_pid; },
        std::chrono::seconds(3), std::chrono::milliseconds(5));
    if (!ended) {
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
    }
    ::kill(-m_pid, SIGKILL);  // whatever the service left behind in its group
    m_pid = -1;
    return m_status;
}

// The notification comes after unlocking, waking wait_for to recount.
void RecordingAppHandle::emit_json(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({ std::string(event), std::move(payload_json) });
    }
    m_changed.notify_all();
}

std::vector<RecordingAppHandle::Event> RecordingAppHandle::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<std::string> RecordingAppHandle::payloads(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> result;
    for (auto const& event : m_events)
        if (event.name == name) result.push_back(event.payload_json);
    return result;
}

// Counts every matching event since the last clear(), not only new ones. Returns true once at
// least count are seen, or false at the timeout.
bool RecordingAppHandle::wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (auto const& event : m_events)
            if (event.name == name) ++seen;
        return seen >= count;
    });
}

void RecordingAppHandle::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

XServer::XServer(Options options) {
    // Xvfb picks a free display number and writes it to the pipe given by -displayfd.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t const pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        ::close(fds[0]);
        // The child's standard streams all go to /dev/null, while the pipe's write end stays open
        // for -displayfd.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        // Colour depth is fixed at 24 bits; for example, 1280 by 720 gives "1280x720x24".
        std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
            "-noreset", "+extension", "RECORD", "+extension", "XTEST", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb is adopted at once, so the Service stops it even if reading the display number below
    // throws.
    m_xvfb = Service::adopt(pid);
    // Bytes are read one at a time up to the newline; for example, "99\n" gives display ":99". If
    // Xvfb exits before writing, the read hits end of file and number stays empty.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    m_display = ":" + number;
    m_env.set("DISPLAY", m_display);
    m_env.unset("WAYLAND_DISPLAY");
    m_env.set("XDG_SESSION_TYPE", "x11");
    if (options.window_manager) {
        m_wm = Service::start({ "openbox", "--sm-disable" }, {}, m_dir / "openbox.log");
        // openbox sets the check window once it manages the screen. A window mapped before that
        // is placed by nobody and then taken over, so a test must not start earlier.
        bool const managing = wait_until([&] {
            // Checks the root window property with xprop every 20 ms for up to 60 s. grep succeeds
            // once a window id appears in the output.
            return std::system(("xprop -root -display " + m_display + " _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window").c_str()) == 0;
        }, std::chrono::seconds(60), std::chrono::milliseconds(20));
        if (!managing) throw std::runtime_error("openbox did not take the screen within 60 s");
    }
}

XServer::~XServer() {
    // The window manager is stopped before the server it runs on.
    m_wm.stop();
    m_xvfb.stop();
}

bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state letter comes two characters after the last ')', since the name inside the
    // parentheses may itself contain ')'. Zombie 'Z', dead 'X' and a missing /proc entry all count
    // as not alive.
    auto const close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

std::vector<pid_t> processes_where(std::function<bool(fs::path const& proc)> const& test) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        std::string const id = entry.path().filename().string();
        // Only entries whose names are all digits are process folders.
        if (id.find_first_not_of("0123456789") == std::string::npos && test(entry.path()))
            found.push_back(std::atoi(id.c_str()));
    }
    return found;
}

std::vector<pid_t> child_processes(pid_t parent, std::string const& name_prefix) {
    return processes_where([&](fs::path const& proc) {
        std::string const stat = read_file(proc / "stat");
        auto const open = stat.find('(');
        auto const close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
        pid_t ppid = 0;
        // After ") " comes the state letter, which %*c skips, and then the parent pid. The name
        // between the parentheses is matched by prefix, so an empty prefix accepts every child.
        return std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == parent
            && std::string_view(stat).substr(open + 1, close - open - 1).starts_with(name_prefix);
    });
}

std::vector<ThreadTime> thread_times(pid_t pid) {
    std::vector<ThreadTime> threads;
    std::error_code ec;
    for (auto const& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::string name = read_file(task.path() / "comm");
        if (name.ends_with('\n')) name.pop_back();
        // The first schedstat field is the thread's time spent running, in nanoseconds; atoll
        // stops reading at the first space.
        threads.push_back({ std::move(name), std::atoll(read_file(task.path() / "schedstat").c_str()) });
    }
    return threads;
}

}
