// The command bridge, events, channels and resources, through real WebKitGTK windows.
#include "harness.h"

#include "core/thread.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nolu::test {
namespace {

using shell::Json;

// The commands callback returns true once it has taken charge of the invocation. A false return
// yields the unknown-command message, a thrown exception and an unanswered responder each become
// fixed string errors, and a JS error is always a plain string.
TEST(ShellBridge, CommandsAnswerValuesAndPlainStringErrorsExactlyOnce) {
    ShellHarness harness;
    harness.commands = [](shell::Invocation& invocation) {
        if (invocation.command == "echo") {
            // Echo answers with the parsed arguments and the calling window's label, so argument
            // decoding and window identity can be checked together.
            invocation.responder.resolve(Json { { "args", invocation.args }, { "window", invocation.window } });
            return true;
        }
        if (invocation.command == "fail") {
            invocation.responder.reject("失敗しました: 理由");
            return true;
        }
        if (invocation.command == "throws") throw std::runtime_error("壊れた");
        if (invocation.command == "silent") return true;  // drops the responder unanswered
        if (invocation.command == "later") {
            // A task command takes the whole invocation with it and answers from its thread.
            EXPECT_TRUE(shell::spawn_task([task = std::move(invocation)]() mutable {
                task.responder.resolve("from a task: " + task.window);
            }));
            return true;
        }
        return false;
    };
    // settle turns every call into {value} or {error, type}, and type shows that rejections arrive
    // as strings. undefined arguments must reach C++ as an empty object. Either half of a
    // surrogate pair is refused as an argument error naming the field, while the whole emoji
    // passes.
    std::string const script = R"(
import { invoke, report, done } from "/bridge.js";
const settle = (p) => p.then((value) => ({ value }), (error) => ({ error, type: typeof error }));
report("echo", await settle(invoke("echo", { a: 1, text: "日本語" })));
report("fail", await settle(invoke("fail")));
report("unknown", await settle(invoke("no_such_command")));
report("throws", await settle(invoke("throws")));
report("silent", await settle(invoke("silent")));
report("later", await settle(invoke("later")));
report("no_args", await settle(invoke("echo", undefined)));
// JSON.stringify writes half a surrogate pair as an escape ("\ud83d") that a strict reader refuses.
report("cut_high", await settle(invoke("echo", { ok: 1, text: "話😀".slice(0, 2) })));
report("cut_low", await settle(invoke("echo", { text: "😀".slice(1) })));
report("emoji", await settle(invoke("echo", { text: "😀" })));
await done();
)";
    // run returns 0 once the page has called done(); the results are then read back with
    // harness.report.
    shell::Config config;
    config.windows = { test_window("main") };
    config.assets = make_test_assets(test_page_files(script));
    ASSERT_EQ(harness.run(std::move(config)), 0);

    struct Case {
        char const* name;
        Json expected;
    };
    Case const cases[] = {
        { "echo", Json { { "value", { { "args", { { "a", 1 }, { "text", "日本語" } } }, { "window", "main" } } } } },
        { "fail", Json { { "error", "失敗しました: 理由" }, { "type", "string" } } },
        { "unknown", Json { { "error", shell::unknown_command_message("no_such_command") }, { "type", "string" } } },
        { "throws", Json { { "error", "コマンド throws の実行に失敗: 壊れた" }, { "type", "string" } } },
        { "silent", Json { { "error", "コマンド silent が応答しませんでした" }, { "type", "string" } } },
        { "later", Json { { "value", "from a task: main" } } },
        { "no_args", Json { { "value", { { "args", Json::object() }, { "window", "main" } } } } },
        { "cut_high", Json { { "error", shell::argument_error_message("echo", "text") }, { "type", "string" } } },
        { "cut_low", Json { { "error", shell::argument_error_message("echo", "text") }, { "type", "string" } } },
        { "emoji", Json { { "value", { { "args", { { "text", "😀" } } }, { "window", "main" } } } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = harness.report("main", c.name);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
    }
}

// Events go only to the windows that listen for them, in order, and an emit made before an answer
// reaches the page before that answer. expected_done is 2 because both windows call done().
TEST(ShellBridge, EventsFromAnotherThreadReachOnlyTheirListeners) {
    ShellHarness harness;
    harness.expected_done = 2;
    int ready = 0;
    harness.commands = [&](shell::Invocation& invocation) {
        if (invocation.command == "ready") {
            invocation.responder.resolve(nullptr);
            // The first ready only answers. The events are emitted after the second ready, when
            // both pages have registered their listeners.
            if (++ready < 2) return true;
            // Both pages listen now: emit from a worker thread, never from the main thread.
            EXPECT_TRUE(spawn_detached("test-emitter", [] {
                auto& handle = shell::app_handle();
                // This payload includes a closing script tag and both kinds of quote, which checks
                // that the payload is escaped when it is passed into the page.
                handle.emit("ping", Json { { "n", 1 }, { "text", "</script>\"'" } });
                handle.emit("other", Json("for hud"));
                // "unheard" has no listener in either window, so it must not appear in either
                // result. "sync" has no payload and arrives as null.
                handle.emit("unheard", Json(3));
                handle.emit("sync");
            }));
            return true;
        }
        if (invocation.command == "emit_then_answer") {
            // The event is posted first, so it reaches the page before the answer.
            shell::app_handle().emit("ping", Json { { "n", 2 } });
            invocation.responder.resolve("answer");
            return true;
        }
        return false;
    };
    // main listens for "ping" and hud for "other", and both listen for "sync", which ends the
    // first round. main then checks the ordering, removes its ping listener, and checks that the
    // next ping is not delivered.
    std::string const script = R"(
import { invoke, listen, report, done } from "/bridge.js";
const label = location.hash === "#hud" ? "hud" : "main";
const seen = [];
const record = (e) => seen.push({ event: e.event, payload: e.payload === undefined ? "undefined" : e.payload });
let synced;
const syncedPromise = new Promise((resolve) => (synced = resolve));
let unlistenPing = null;
if (label === "main") unlistenPing = await listen("ping", record);
else await listen("other", record);
await listen("sync", (e) => { record(e); synced(); });
await invoke("ready");
await syncedPromise;
report("first", seen.splice(0));
if (label === "main") {
  const answer = await invoke("emit_then_answer");
  report("order", { seen: seen.splice(0), answer });
  await unlistenPing();
  await invoke("emit_then_answer");
  report("after_unlisten", seen.splice(0));
}
await done();
)";
    shell::Config config;
    // The hud window loads the same page with the #hud fragment, which the script uses to pick its
    // label.
    config.windows = { test_window("main"), test_window("hud", "index.html#hud") };
    config.assets = make_test_assets(test_page_files(script));
    ASSERT_EQ(harness.run(std::move(config)), 0);

    EXPECT_EQ(harness.report("main", "first"),
        Json::parse(R"([{"event":"ping","payload":{"n":1,"text":"</script>\"'"}},{"event":"sync","payload":null}])"));
    EXPECT_EQ(harness.report("hud", "first"),
        Json::parse(R"([{"event":"other","payload":"for hud"},{"event":"sync","payload":null}])"));
    EXPECT_EQ(harness.report("main", "order"),
        Json::parse(R"({"seen":[{"event":"ping","payload":{"n":2}}],"answer":"answer"})"));
    // The ping sent by the second emit_then_answer must not arrive after unlisten, so the list is
    // empty.
    EXPECT_EQ(harness.report("main", "after_unlisten"), Json::array());
}

// Audio levels are sent in batches. A non-level event closes the current batch, so no level
// overtakes it or is lost.
TEST(ShellBridge, LevelEventsComeTogetherWithoutOvertakingOrLoss) {
    ShellHarness harness;
    harness.commands = [](shell::Invocation& invocation) {
        auto& handle = shell::app_handle();
        if (invocation.command == "burst") {
            // All posted in one go: the held levels go out before the status, and before "sync".
            for (int n = 0; n < 5; ++n) handle.emit("audio-level", Json(n));
            handle.emit("status", Json("認識中…"));
            for (int n = 5; n < 7; ++n) handle.emit("audio-level", Json(n));
            handle.emit("sync");
            invocation.responder.resolve(nullptr);
            return true;
        }
        if (invocation.command == "tail") {
            // Nothing follows these: they go out when the batch is due.
            invocation.responder.resolve(nullptr);
            // These levels are emitted after the answer and nothing comes after them, so only the
            // batch becoming due can flush them.
            for (int n = 7; n < 10; ++n) handle.emit("audio-level", Json(n));
            return true;
        }
        return false;
    };
    // The script wraps window.__nolu_receive to record the payloads of each raw batch message
    // before passing it on. until(n) resolves once n events have been seen: 9 after burst (7
    // levels, status, sync) and 12 after tail.
    std::string const script = R"(
import { invoke, listen, report, done } from "/bridge.js";
const batches = [];
const receive = window.__nolu_receive;
window.__nolu_receive = (text) => {
  const message = JSON.parse(text);
  if (message.kind === "batch") batches.push(message.messages.map((m) => m.payload));
  receive(text);
};
const seen = [];
let wanted = 0, reached;
const until = (count) => new Promise((resolve) => { wanted = count; reached = resolve; });
const record = (e) => { seen.push(e.payload ?? e.event); if (seen.length === wanted) reached(); };
await listen("audio-level", record);
await listen("status", record);
await listen("sync", record);
let arrived = until(9);
await invoke("burst");
await arrived;
arrived = until(12);
await invoke("tail");
await arrived;
report("seen", seen);
report("batches", batches);
await done();
)";
    shell::Config config;
    config.windows = { test_window("main") };
    config.assets = make_test_assets(test_page_files(script));
    ASSERT_EQ(harness.run(std::move(config)), 0);

    // Status and sync are each delivered on their own, and the levels around them form the three
    // batches 0–4, 5–6 and 7–9.
    EXPECT_EQ(harness.report("main", "seen"), Json::parse(R"([0,1,2,3,4,"認識中…",5,6,"sync",7,8,9])"));
    EXPECT_EQ(harness.report("main", "batches"), Json::parse("[[0,1,2,3,4],[5,6],[7,8,9]]"));
}

TEST(ShellBridge, ChannelsDeliverInOrderAndResourcesClose) {
    // Handle is an empty Resource type, used only to hold a resource id that the page can close.
    struct Handle : shell::Resource {};
    ShellHarness harness;
    harness.commands = [](shell::Invocation& invocation) {
        if (invocation.command == "stream") {
            // The channel is read from the "onEvent" argument; any value that is not a channel
            // fails, as the bad_channel case passes 5.
            auto channel = shell::Channel::from_argument(invocation, "onEvent");
            if (!channel) {
                invocation.responder.reject(channel.error().message);
                return true;
            }
            // The channel and responder are moved into shared pointers so that the task owns them.
            // The task sends 50 steps, closes the channel and only then resolves, so pipe.done
            // holds every step in order.
            auto shared = std::make_shared<shell::Channel>(std::move(*channel));
            auto responder = std::make_shared<shell::Responder>(std::move(invocation.responder));
            EXPECT_TRUE(shell::spawn_task([shared, responder] {
                for (int i = 0; i < 50; ++i) shared->send(Json { { "step", i } });
                shared->close();
                responder->resolve(nullptr);
            }));
            return true;
        }
        if (invocation.command == "open_handle") {
            // add_resource gives the id that the page later passes to plugin:resources|close. The
            // first close answers null, and a second close with the same id must give an error.
            invocation.responder.resolve(Json { { "rid", shell::add_resource(std::make_shared<Handle>()) } });
            return true;
        }
        return false;
    };
    std::string const script = R"(
import { invoke, channel, report, done } from "/bridge.js";
const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
const pipe = channel();
await invoke("stream", { onEvent: pipe.argument });
const messages = await pipe.done;
report("steps", messages.map((m) => m.step));
report("bad_channel", await settle(invoke("stream", { onEvent: 5 })));
const { rid } = await invoke("open_handle");
report("close", await settle(invoke("plugin:resources|close", { rid })));
report("close_again", await settle(invoke("plugin:resources|close", { rid })));
await done();
)";
    shell::Config config;
    config.windows = { test_window("main") };
    config.assets = make_test_assets(test_page_files(script));
    ASSERT_EQ(harness.run(std::move(config)), 0);

    Json steps = Json::array();
    for (int i = 0; i < 50; ++i) steps.push_back(i);
    EXPECT_EQ(harness.report("main", "steps"), steps);
    EXPECT_EQ(harness.report("main", "bad_channel"), Json({ { "error", shell::argument_error_message("stream", "onEvent") } }));
    EXPECT_EQ(harness.report("main", "close"), Json({ { "value", nullptr } }));
    auto again = harness.report("main", "close_again");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->contains("error"));
}

// The restart hook only records the call, so a granted restart does not end the test. Three
// windows call done(), one of them outside the grants.
TEST(ShellBridge, ShellCommandsFollowThePermissionTableForBothWindows) {
    ShellHarness harness;
    harness.expected_done = 3;
    std::vector<std::string> restarts;
    shell::set_restart_hook([&] {
        restarts.push_back("restart");
        return Result<void> {};
    });
    std::string const script = R"(
import { invoke, report, done } from "/bridge.js";
const settle = (p) => p.then((value) => ({ allowed: true, value }), (error) => ({ allowed: false, error }));
const keys = ["plugin:process|exit", "plugin:process|restart", "plugin:autostart|enable", "plugin:autostart|disable",
  "plugin:autostart|is_enabled", "plugin:window|title", "plugin:nothing|here"];
const results = {};
for (const key of keys) results[key] = await settle(invoke(key, { code: 0 }));
report("results", results);
await done();
)";
    shell::Config config;
    config.windows = { test_window("main"), test_window("hud", "index.html#hud"), test_window("stranger") };
    config.assets = make_test_assets(test_page_files(script));
    ASSERT_EQ(harness.run(std::move(config)), 0);

    // A refusal is reported by the command key, with a fixed message, as a string error.
    auto refused = [](std::string const& key) { return Json { { "allowed", false }, { "error", "許可されていないコマンドです: " + key } }; };
    for (std::string window : { "main", "hud" }) {
        SCOPED_TRACE(window);
        auto results = harness.report(window, "results");
        ASSERT_TRUE(results);
        EXPECT_EQ((*results)["plugin:process|exit"], refused("plugin:process|exit"));
        EXPECT_EQ((*results)["plugin:process|restart"], Json({ { "allowed", true }, { "value", nullptr } }));
        for (auto key : { "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled", "plugin:nothing|here" })
            EXPECT_EQ((*results)[key], refused(key)) << key;
        // Granted but not served by this shell: an error, not a refusal.
        EXPECT_EQ((*results)["plugin:window|title"], Json({ { "allowed", false }, { "error", "このコマンドは使えません: plugin:window|title" } }));
    }
    // A window outside the grants gets nothing, not even restart.
    auto stranger = harness.report("stranger", "results");
    ASSERT_TRUE(stranger);
    EXPECT_EQ((*stranger)["plugin:process|restart"], refused("plugin:process|restart"));
    // Two restarts are expected, one each from main and hud; the stranger window's restart was
    // refused.
    EXPECT_EQ(restarts.size(), 2u);
}

}
}
