#pragma once
// A real desktop keyring for one test: a private session bus (dbus-daemon) and
// gnome-keyring-daemon with its "login" keyring unlocked from stdin, under a temporary
// HOME and XDG_RUNTIME_DIR, with DISPLAY unset so that no prompt can wait for a user.
// `secret-tool` run by the test reaches this keyring; everything stops at destruction.
#include "support/support.h"

#include <string>
#include <vector>

namespace nolu::test {

class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(KeyringSession const&) = delete;
    KeyringSession& operator=(KeyringSession const&) = delete;
    fs::path const& home() const { return m_home; }

private:
    TempDir m_dir;
    ScopedEnv m_env;
    fs::path m_home;
    Service m_bus;
    Service m_keyring;
};

// Stand-in `secret-tool` and `which` in a folder that becomes the whole PATH, so the real
// tools are out of reach. Each run records its arguments, what its stdin is connected to,
// and (for "store") the bytes it read from stdin, then runs the given shell body.
class StandInKeyringTools {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;
        std::string input;         // what "store" read from stdin
        std::string input_source;  // the target of its fd 0 ("/dev/null", "pipe:[…]", …)
    };
    StandInKeyringTools();
    // `body` runs after the recording, e.g. "printf 'oops' >&2; exit 3".
    void set_secret_tool(std::string const& body = "exit 0");
    void set_which(std::string const& body = "exit 0");
    void remove(std::string const& program);
    std::vector<Call> calls() const;  // oldest first
    fs::path const& bin() const { return m_bin; }

private:
    void write_stand_in(std::string const& program, std::string const& body);
    TempDir m_dir;
    ScopedEnv m_env;
    fs::path m_bin;
    fs::path m_calls;
};

}
