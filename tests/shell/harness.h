#pragma once
// Runs the real shell under a private X server and session bus, with test pages that talk to
// it through the bridge (pages/bridge.js) and report back with "test_report" / "test_done".
#include "shell/shell.h"
#include "support/session_bus.h"
#include "support/support.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nolu::test {

// Brotli-compresses `plain` (path → bytes) into a table, on top of `base`'s entries if given.
shell::AssetTable make_test_assets(std::map<std::string, std::string> const& plain, shell::AssetTable const* base = nullptr);
// A page that loads the test bridge and runs `script` as a module (it may import from "/bridge.js").
std::map<std::string, std::string> test_page_files(std::string const& script, std::string const& page = "/index.html");

shell::WindowDescriptor test_window(std::string label, std::string page = "index.html");

struct PageReport {
    std::string window;
    std::string name;
    shell::Json value;
};

// Runs `steps` one after another on the main loop, then ends the loop; a step returns false
// to be asked again.
class Steps {
public:
    explicit Steps(std::vector<std::function<bool()>> steps);
    Steps(Steps const&) = delete;
    Steps& operator=(Steps const&) = delete;

private:
    std::vector<std::function<bool()>> m_steps;
    std::size_t m_next = 0;
};

class ShellHarness {
public:
    ShellHarness();

    // The test's own commands; return false for names they don't serve.
    std::function<bool(shell::Invocation&)> commands;
    // The loop ends after this many "test_done" calls.
    int expected_done = 1;

    // Runs the shell; the permissions default to the application's own table.
    int run(shell::Config config, shell::RunHooks hooks = {}, std::chrono::seconds timeout = std::chrono::seconds(60));
    bool timed_out() const { return m_timed_out; }

    std::vector<PageReport> const& reports() const { return m_reports; }
    // The value of the last report `name` from `window`, if any.
    std::optional<shell::Json> report(std::string const& window, std::string const& name) const;

private:
    XServer m_x;
    SessionBus m_bus;
    ScopedEnv m_env;
    std::vector<PageReport> m_reports;
    int m_done = 0;
    bool m_timed_out = false;
};

}
