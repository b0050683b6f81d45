/*
 * CommandPage sends a list of command calls through a real shell page and collects what comes
 * back. run installs a handler and starts the harness with one window. The window's script asks
 * for the calls through test_setup, sends each one, and reports answers, finishing order and event
 * payloads. The handler answers test_setup and test_step itself and passes every other command to
 * app::dispatch_command with the given state. The constructor narrows the environment first, so
 * the app sees only the test's folders.
 */
#include "command_page.h"

#include "lib/lib.h"

#include <gtest/gtest.h>

namespace nolu::test {
namespace {

using shell::Json;

// The script subscribes to every requested event before the first call. Non-concurrent calls are
// awaited one by one; concurrent ones start at once and are awaited together. Each answer is
// stored at its call's index as {value} or {error}, and order records indexes as calls settle.
// done() comes after the reports, so the harness has them when run returns.
constexpr char const PAGE_SCRIPT[] = R"(
import { invokeText, listen, report, done } from "/bridge.js";
const setup = await invokeText("test_setup", "{}");
const events = {};
for (const name of setup.events) {
  events[name] = [];
  await listen(name, (event) => events[name].push(event.payload));
}
const answers = new Array(setup.calls.length);
const order = [];
const running = [];
for (const [index, call] of setup.calls.entries()) {
  const settled = invokeText(call.command, call.args)
    .then((value) => ({ value }), (error) => ({ error }))
    .then((answer) => {
      answers[index] = answer;
      order.push(index);
    });
  if (call.concurrent) running.push(settled);
  else await settled;
}
await Promise.all(running);
await report("order", order);
await report("answers", answers);
await report("events", events);
await done();
)";

}

// These build expected answers in the form the page stores them. value takes raw JSON text, while
// error quotes and escapes its message through Json.
std::string value(std::string const& json_text) { return "{\"value\":" + json_text + "}"; }
std::string json_text(std::string const& text) { return Json(text).dump(); }
std::string error(std::string const& text) { return "{\"error\":" + json_text(text) + "}"; }

CommandPage::CommandPage() {
    m_env.set("HOME", m_home.path().string());
    m_env.unset("USERPROFILE");
    // With PATH holding only the programs folder, any program the app starts must be a script the
    // test wrote there.
    m_env.set("PATH", m_programs.path().string());
    m_env.unset("WAYLAND_DISPLAY");
    m_env.set("XDG_SESSION_TYPE", "x11");
    m_env.unset("NOLU_API_BASE");
}

std::vector<shell::Json> CommandPage::run(AppState const& state, std::vector<Call> const& calls,
    std::vector<std::string> const& events) {
    m_harness.commands = [&](shell::Invocation& invocation) {
        if (invocation.command == "test_setup") {
            Json list = Json::array();
            for (auto const& call : calls) list.push_back({ { "command", call.command }, { "args", call.args }, { "concurrent", call.concurrent } });
            invocation.responder.resolve(Json { { "calls", list }, { "events", events } });
            return true;
        }
        if (invocation.command == "test_step") {
            // A missing "n" gives 0. With no step set, the call only resolves to null.
            if (step) step(invocation.args.value("n", 0));
            invocation.responder.resolve(nullptr);
            return true;
        }
        return app::dispatch_command(invocation, state);
    };
    shell::Config config;
    config.windows = { test_window("main", "commands-test.html") };
    config.assets = make_test_assets(test_page_files(PAGE_SCRIPT, "/commands-test.html"));
    // The harness returns 0 only when the page reached done().
    EXPECT_EQ(m_harness.run(std::move(config)), 0) << "the page did not finish";

    std::vector<Json> answers;
    // A missing or non-array report leaves answers empty, and the size check below then fails.
    if (auto reported = m_harness.report("main", "answers"); reported && reported->is_array())
        for (auto const& answer : *reported) answers.push_back(answer);
    m_events = m_harness.report("main", "events").value_or(Json::object());
    m_order.clear();
    if (auto order = m_harness.report("main", "order"); order && order->is_array())
        for (auto const& index : *order) m_order.push_back(index.get<int>());
    EXPECT_EQ(answers.size(), calls.size());
    for (std::size_t i = 0; i < calls.size() && i < answers.size(); ++i) {
        // An empty expected text skips the comparison for that call.
        if (calls[i].expected.empty()) continue;
        SCOPED_TRACE(calls[i].command + " " + calls[i].args);
        EXPECT_EQ(answers[i].dump(), calls[i].expected);
    }
    // Padding with null lets callers index answers[i] for every call, even when the page reported
    // fewer.
    answers.resize(calls.size());
    return answers;
}

// Payloads come in the order the page received them. An event that was never listened to, or never
// fired, gives an empty list.
std::vector<shell::Json> CommandPage::events(std::string const& event) const {
    std::vector<Json> payloads;
    if (m_events.contains(event))
        for (auto const& payload : m_events[event]) payloads.push_back(payload);
    return payloads;
}

}
