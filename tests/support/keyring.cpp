#include "support/keyring.h"

#include "core/process.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace nolu::test {
namespace {

// Asks the session bus whether any connection owns org.freedesktop.secrets; the literal reply
// contains "true" or "false". A failed dbus-send counts as not up.
bool secret_service_is_up() {
    process::Command command;
    command.program = "dbus-send";
    command.args = { "--session", "--dest=org.freedesktop.DBus", "--print-reply=literal", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets" };
    command.error_output = process::Output::Discard;
    auto const reply = process::output_text(command);
    return reply && reply->find("true") != std::string::npos;
}

// Starts gnome-keyring-daemon in its own process group with the password on its stdin.
Service start_keyring_daemon(std::string const& password, fs::path const& out_file, fs::path const& log_file) {
    int fds[2];
    // Close-on-exec keeps every descriptor out of the daemon except the copies dup2 places on 0, 1
    // and 2, because dup2 clears that flag on the copy.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int const out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int const log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || log < 0) throw std::runtime_error("cannot open the keyring daemon's log");
    char const* argv[] = { "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr };
    pid_t const pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // setpgid runs in both the child and the parent, so the group exists whichever of them runs
    // first.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(fds[0], 0);
        ::dup2(out, 1);
        ::dup2(log, 2);
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(fds[0]);
    ::close(out);
    ::close(log);
    Service daemon = Service::adopt(pid);
    std::string_view left = password;
    // Writes until the whole password is out, resuming after short writes and retrying on EINTR;
    // any other error stops the loop. Closing the write end afterwards gives the daemon end of
    // input.
    while (!left.empty()) {
        ssize_t const n = ::write(fds[1], left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
    return daemon;
}

}

// m_home is built from m_dir in the initializer, which relies on m_dir being declared before it.
KeyringSession::KeyringSession() : m_home(m_dir / "home") {
    fs::path const runtime = m_dir / "run";
    fs::create_directories(m_home / ".local/share");
    fs::create_directories(runtime);
    // The runtime folder is restricted to its owner, as XDG_RUNTIME_DIR requires.
    fs::permissions(runtime, fs::perms::owner_all);
    m_env.set("HOME", m_home.string());
    m_env.set("XDG_RUNTIME_DIR", runtime.string());
    m_env.set("XDG_DATA_HOME", (m_home / ".local/share").string());
    m_env.set("XDG_CONFIG_HOME", (m_home / ".config").string());
    m_env.set("XDG_CACHE_HOME", (m_home / ".cache").string());
    m_env.unset("DISPLAY");
    m_env.unset("WAYLAND_DISPLAY");
    m_env.unset("GNOME_KEYRING_CONTROL");

    fs::path const socket = runtime / "bus";
    // The bus address is exported before either daemon starts, so both of them, and every program
    // the test runs later, use this private bus.
    m_env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    m_bus = Service::start({ "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string() },
        {}, m_dir / "dbus.log");
    // The appearance of the socket file counts as the bus being ready.
    if (!wait_until([&] { return fs::exists(socket); }))
        throw std::runtime_error("dbus-daemon did not start: " + read_file(m_dir / "dbus.log"));

    m_keyring = start_keyring_daemon("nolu-test-password", m_dir / "keyring.out", m_dir / "keyring.log");
    if (!wait_until(secret_service_is_up, std::chrono::seconds(20)))
        throw std::runtime_error("gnome-keyring-daemon did not start: " + read_file(m_dir / "keyring.log"));
    // The daemon may print the variables that a login session would export.
    std::istringstream lines(read_file(m_dir / "keyring.out"));
    // Splits at the first '=', so a value may itself contain '='. Lines without a name before the
    // '=' are skipped.
    for (std::string line; std::getline(lines, line);) {
        auto const eq = line.find('=');
        if (eq != std::string::npos && eq > 0) m_env.set(line.substr(0, eq), line.substr(eq + 1));
    }
}

// The keyring daemon stops before the bus it is connected to.
KeyringSession::~KeyringSession() {
    m_keyring.stop();
    m_bus.stop();
}

StandInKeyringTools::StandInKeyringTools() : m_bin(m_dir / "bin"), m_calls(m_dir / "calls") {
    fs::create_directories(m_bin);
    fs::create_directories(m_calls);
    m_env.set("PATH", m_bin.string());
}

// Each script resets its own PATH to the system folders so that mktemp, date and readlink work. It
// records where its stdin points by reading /proc/$$/fd/0, and only "store" consumes stdin.
void StandInKeyringTools::write_stand_in(std::string const& program, std::string const& body) {
    // Call folders are named by the clock, so listing them in name order gives call order.
    write_script(m_bin / program,
        "#!/bin/sh\n"
        "PATH=/usr/bin:/bin\n"
        "call=$(mktemp -d '" + m_calls.string() + "'/$(date +%s%N).XXXXXX)\n"
        "echo '" + program + "' > \"$call/program\"\n"
        "printf '%s\\n' \"$@\" > \"$call/args\"\n"
        "readlink /proc/$$/fd/0 > \"$call/input_source\"\n"
        "if [ \"$1\" = store ]; then cat > \"$call/input\"; fi\n"
        + body + "\n");
}

void StandInKeyringTools::set_secret_tool(std::string const& body) { write_stand_in("secret-tool", body); }
void StandInKeyringTools::set_which(std::string const& body) { write_stand_in("which", body); }
void StandInKeyringTools::remove(std::string const& program) { fs::remove(m_bin / program); }

// Arguments are stored one per line, so an argument that holds a line feed reads back as two.
// trim_line drops the single line feed that echo and readlink append.
std::vector<StandInKeyringTools::Call> StandInKeyringTools::calls() const {
    std::vector<fs::path> folders;
    for (auto const& entry : fs::directory_iterator(m_calls)) folders.push_back(entry.path());
    std::sort(folders.begin(), folders.end());
    auto trim_line = [](std::string text) {
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    std::vector<Call> calls;
    for (auto const& folder : folders) {
        Call call;
        call.program = trim_line(read_file(folder / "program"));
        std::istringstream args(read_file(folder / "args"));
        for (std::string arg; std::getline(args, arg);) call.args.push_back(arg);
        call.input = read_file(folder / "input");
        call.input_source = trim_line(read_file(folder / "input_source"));
        calls.push_back(std::move(call));
    }
    return calls;
}

}
