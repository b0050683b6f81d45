/*
 * Brings up a headless sway with Xwayland for one test, run as a separate system account when the
 * test runs as root. The constructor gets the account and gives it private runtime and home
 * folders. It writes a session script and a sway config whose exec line runs that script, then
 * spawns sway with a fixed environment. It waits until the script has written the Wayland socket
 * name, the X display and the IPC socket into the session file, and only then sets the test's
 * environment. start_client runs later programs under the same account and folders, and
 * TypingTarget uses it to start foot and focus it through swaymsg. The destructor finds Xwayland
 * by its display before it stops sway, so it can wait for that process or kill it.
 */
#include "wayland_session.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nolu::test {
namespace {

constexpr char const* SESSION_USER = "nolu-wayland";
constexpr char const* CLIENT_PATH = "PATH=/usr/local/bin:/usr/bin:/bin";

struct Account {
    uid_t uid;
    gid_t gid;
};

// Tests of other processes may ask at the same moment: the lock makes one of them create it.
Account session_account() {
    // Without root, sway runs as the test's own user and no account is created.
    if (::geteuid() != 0) return { ::geteuid(), ::getegid() };
    // The exclusive flock stays held across both lookups, so concurrent tests cannot both run
    // useradd; closing the descriptor releases it.
    int const lock = ::open("/tmp/nolu-test-wayland-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the user creation");
    if (::getpwnam(SESSION_USER) == nullptr) {
        std::string const command = std::string("/usr/sbin/useradd --system --user-group --no-create-home"
                                                " --home-dir /nonexistent --shell /usr/sbin/nologin ")
            + SESSION_USER + " >/dev/null 2>&1";
        // The exit status is ignored; the second lookup below decides whether the user exists.
        [[maybe_unused]] int const ignored = std::system(command.c_str());
    }
    passwd const* entry = ::getpwnam(SESSION_USER);
    ::close(lock);
    if (entry == nullptr) throw std::runtime_error(std::string("cannot create the user ") + SESSION_USER);
    return { entry->pw_uid, entry->pw_gid };
}

void give_to(fs::path const& path, Account account) {
    if (::chown(path.c_str(), account.uid, account.gid) != 0) throw std::runtime_error("chown failed: " + path.string());
}

// Forks `argv` into its own process group with exactly `env`, as `account` when the test runs
// as root; standard output and error go to `log_file`.
pid_t spawn(Account account, std::vector<std::string> argv, std::vector<std::string> env, fs::path const& log_file) {
    pid_t const pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(::open("/dev/null", O_RDONLY), 0);
        // Standard output and error share one descriptor opened for appending, so both streams
        // land in the same log.
        int const out = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (::geteuid() == 0 && account.uid != 0) {
            // The order matters: supplementary groups and the gid must be dropped while still
            // root, because after setuid the process may no longer change them. Exit status 126
            // tells this failure apart from 127, a failed exec.
            if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) ::_exit(126);
        }
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<char*> environment;
        // The child gets only these entries; nothing of the test's environment is passed on.
        for (auto& entry : env) environment.push_back(entry.data());
        environment.push_back(nullptr);
        ::execvpe(args[0], args.data(), environment.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
}

// The compositor's Xwayland, found by its display: sway starts it outside its own process group.
std::vector<pid_t> xwayland_processes(std::string const& display) {
    // /proc cmdline separates arguments with NUL bytes, so for display ":1" this matches
    // "Xwayland\0:1\0". The closing NUL keeps ":1" from matching ":10".
    std::string const expected = std::string("Xwayland") + '\0' + display + '\0';
    return processes_where([&](fs::path const& proc) {
        std::string const command_line = read_file(proc / "cmdline");
        return command_line.starts_with(expected) || command_line.starts_with("/usr/bin/" + expected);
    });
}

std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each line feed and still yields a last line that has none.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}

WaylandSession::WaylandSession() {
    Account const account = session_account();
    m_uid = account.uid;
    m_gid = account.gid;
    // The user must pass through the test's folder to reach its own.
    fs::permissions(m_dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
        fs::perm_options::replace);
    m_runtime = m_dir / "runtime";
    m_home = m_dir / "home";
    // Both folders are private (mode 0700) and owned by the session's account.
    for (auto const& dir : { m_runtime, m_home }) {
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        give_to(dir, account);
    }

    // sway hands its children the session's names; the script lets the test's user into
    // Xwayland (which admits only its owner) and passes the names on, whole or not at all.
    fs::path const session_file = m_home / "session";
    // The test user's name becomes $2 of the script, the user that xhost admits to Xwayland.
    passwd const* test_user = ::getpwuid(::geteuid());
    if (test_user == nullptr) throw std::runtime_error("the test's user has no name");
    write_script(m_dir / "session.sh",
        "#!/bin/sh\nxhost \"+si:localuser:$2\" >/dev/null || exit 1\n"
        "printf '%s\\n%s\\n%s\\n' \"$WAYLAND_DISPLAY\" \"$DISPLAY\" \"$SWAYSOCK\" > \"$1.part\" && mv \"$1.part\" \"$1\"\n");
    write_file(m_dir / "sway.conf",
        "xwayland force\nexec " + (m_dir / "session.sh").string() + " " + session_file.string() + " " + test_user->pw_name + "\n");
    // sway runs as another account, so its config must be readable by others.
    fs::permissions(m_dir / "sway.conf", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
            | fs::perms::others_read, fs::perm_options::replace);

    // The environment is replaced as a whole, so PATH is given here explicitly along with
    // headless, pixman and no-input-device settings for wlroots.
    std::vector<std::string> const env { CLIENT_PATH, "HOME=" + m_home.string(), "XDG_RUNTIME_DIR=" + m_runtime.string(),
        "LANG=C.UTF-8", "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1" };
    m_sway = Service::adopt(spawn(account, { "sway", "-c", (m_dir / "sway.conf").string() }, env, m_dir / "sway.log"));
    // A sway that exits ends the wait at once instead of after 30 s.
    if (!wait_until([&] { return fs::exists(session_file) || !m_sway.running(); }, std::chrono::seconds(30)))
        throw std::runtime_error("sway did not start: " + log());
    auto const names = lines_of(read_file(session_file));
    if (names.size() != 3 || names[0].empty() || names[1].empty()) throw std::runtime_error("sway did not start: " + log());
    // sway hands out a bare socket name such as "wayland-1", which is joined here to the runtime
    // folder to give the full path.
    m_socket = m_runtime / names[0];
    m_x_display = names[1];
    m_ipc_socket = names[2];
    m_env.set("WAYLAND_DISPLAY", m_socket.string());
    m_env.set("DISPLAY", m_x_display);
    m_env.unset("XDG_SESSION_TYPE");
}

WaylandSession::~WaylandSession() {
    // Looked up before sway stops, while Xwayland is still running. An empty display means the
    // constructor never read the names, so there is nothing to look for.
    std::vector<pid_t> const xwayland = m_x_display.empty() ? std::vector<pid_t> {} : xwayland_processes(m_x_display);
    m_sway.stop();
    // Xwayland ends with the compositor; waited for until its process is gone, not only dying.
    auto const gone = [&] {
        for (pid_t pid : xwayland)
            if (fs::exists(fs::path("/proc") / std::to_string(pid))) return false;
        return true;
    };
    // After 5 s, every Xwayland process found is killed outright.
    if (!wait_until(gone, std::chrono::seconds(5)))
        for (pid_t pid : xwayland) ::kill(pid, SIGKILL);
}

bool WaylandSession::swaymsg(std::vector<std::string> const& args) const {
    std::string command = "swaymsg -s '" + m_ipc_socket.string() + "'";
    // Each argument is wrapped in single quotes, so criteria such as [app_id="..."] reach swaymsg
    // as one word.
    for (auto const& arg : args) command += " '" + arg + "'";
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

Service WaylandSession::start_client(std::vector<std::string> argv, fs::path const& log_file) const {
    // Here WAYLAND_DISPLAY is only the socket's file name; the client resolves it against the
    // XDG_RUNTIME_DIR given alongside it.
    std::vector<std::string> const env { CLIENT_PATH, "HOME=" + m_home.string(),
        "XDG_RUNTIME_DIR=" + m_runtime.string(), "WAYLAND_DISPLAY=" + m_socket.filename().string(),
        "DISPLAY=" + m_x_display, "LANG=C.UTF-8" };
    return Service::adopt(spawn({ m_uid, m_gid }, std::move(argv), env, log_file));
}

std::string WaylandSession::log() const { return read_file(m_dir / "sway.log"); }

TypingTarget::TypingTarget(WaylandSession const& session) : m_file(session.user_home() / "typed") {
    constexpr char const* APP_ID = "nolu-typing-target";
    // stty -icanon turns off line buffering, and exec replaces the shell with cat. "$0" is the
    // file path, the first argument after the -c script.
    m_foot = session.start_client({ "foot", std::string("--app-id=") + APP_ID, "sh", "-c",
                                      "stty -icanon && exec cat > \"$0\"", m_file.string() },
        session.user_home() / "foot.log");
    bool const ready = wait_until([&] {
        // The file appears once the shell's redirection has run. The focus command is retried
        // every 50 ms until swaymsg reports success.
        return fs::exists(m_file) && session.swaymsg({ std::string("[app_id=\"") + APP_ID + "\"] focus" });
    }, std::chrono::seconds(30), std::chrono::milliseconds(50));
    if (!ready) throw std::runtime_error("foot did not start: " + read_file(session.user_home() / "foot.log"));
}

std::string TypingTarget::typed() const { return read_file(m_file); }

bool TypingTarget::wait_for(std::string const& expected, std::chrono::milliseconds timeout) const {
    bool matches = false;
    // A text that has stopped being the start of the expected one will not become it.
    wait_until([&] {
        std::string const now = typed();
        matches = now == expected;
        // The wait ends early once the text is no longer the start of the expected one. With "abc"
        // expected, "ab" keeps waiting, while "ax" or "abcd" stops it with no match.
        return matches || expected.compare(0, now.size(), now) != 0;
    }, timeout);
    // wait_until also returns true when it stops early on a mismatch, so the result comes from
    // `matches`.
    return matches;
}

}
