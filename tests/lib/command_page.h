#pragma once
// Calls the command table from a real page: window "main" of the real shell under a private
// X server runs a list of calls in order through the script bridge and sends every answer
// back. The data folder is a fresh HOME, and PATH holds only the test's stand-in programs.
#include "../shell/harness.h"

#include "state/app_state.h"

#include <functional>
#include <string>
#include <vector>

namespace nolu::test {

struct Call {
    std::string command;
    std::string args = "{}";  // JSON text, sent as it stands
    std::string expected;     // the answer as {"value":…} or {"error":"…"}; empty: the test looks itself
    bool concurrent = false;  // the page goes on without waiting for the answer
};

// {"value":<json_text>} and {"error":<text as JSON>}: answers as the page records them.
std::string value(std::string const& json_text);
std::string error(std::string const& text);
std::string json_text(std::string const& text);  // a JSON string literal

class CommandPage {
public:
    CommandPage();

    fs::path const& home() const { return m_home.path(); }
    fs::path data() const { return m_home.path() / ".nolu"; }
    // The folder that PATH consists of.
    fs::path const& programs() const { return m_programs.path(); }
    ScopedEnv& env() { return m_env; }

    // Called for a call named "test_step" with {"n": n}, on the main thread, between calls.
    std::function<void(int)> step;

    // Runs the calls in order and returns one answer per call; the page listens to `events`
    // from the start. Checks every call whose expected answer is given.
    std::vector<shell::Json> run(AppState const& state, std::vector<Call> const& calls,
        std::vector<std::string> const& events = {});
    // The payloads of `event` that reached the page, in order.
    std::vector<shell::Json> events(std::string const& event) const;
    // The calls' indexes in the order their answers arrived.
    std::vector<int> const& order() const { return m_order; }

private:
    TempDir m_home;
    TempDir m_programs;
    ShellHarness m_harness;
    ScopedEnv m_env;
    shell::Json m_events;
    std::vector<int> m_order;
};

}
