// The app's URL scheme, the embedded interface and the navigation lock, in real web views.
#include "harness.h"

#include "lib/app_context.h"
#include "shell/shell_testing.h"
#include "support/http_server.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>

#include <set>

namespace nolu::test {
namespace {

using shell::Json;

// Lowercase hex of the SHA-256 digest, two digits per byte, in the same form the page computes
// from the bytes it fetched.
std::string sha256_hex(std::string const& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    char buffer[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", digest[i]);
        hex += buffer;
    }
    return hex;
}

// Polls `condition` on the main loop and ends the loop once it holds.
void exit_when(std::function<bool()> condition) {
    // The condition lives on the heap, owned by the timeout source. The destroy notify frees it
    // once the source is removed after the condition holds.
    auto* owned = new std::function<bool()>(std::move(condition));
    g_timeout_add_full(G_PRIORITY_DEFAULT, 20, [](gpointer data) -> gboolean {
        if (!(*static_cast<std::function<bool()>*>(data))()) return G_SOURCE_CONTINUE;
        shell::request_exit(0);
        return G_SOURCE_REMOVE;
    }, owned, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// The page fetches every embedded path, plus a missing path and index.html with a query string.
// For each it reports the status, content type and hash, and the C++ side compares these with the
// decoded assets.
TEST(ShellAssets, EveryEmbeddedAssetIsServedByteExactWithItsMimeType) {
    shell::AssetTable const embedded = make_asset_table();
    ShellHarness harness;
    harness.commands = [&](shell::Invocation& invocation) {
        if (invocation.command != "asset_paths") return false;
        Json paths = Json::array();
        for (auto const& asset : embedded.entries()) paths.push_back(asset.path);
        invocation.responder.resolve(paths);
        return true;
    };
    std::string const script = R"(
import { invoke, report, done } from "/bridge.js";
const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, "0")).join("");
const paths = await invoke("asset_paths");
const served = {};
for (const path of [...paths, "/missing.js", "/index.html?query=1"]) {
  const response = await fetch(path);
  const body = await response.arrayBuffer();
  served[path] = { status: response.status, type: response.headers.get("content-type"),
                   sha256: hex(await crypto.subtle.digest("SHA-256", body)) };
}
report("served", served);
await done();
)";
    shell::Config config;
    config.windows = { test_window("main", "shell-test.html") };
    // The test page is added on top of the embedded table under its own name, so the real
    // /index.html is still served alongside it.
    config.assets = make_test_assets(test_page_files(script, "/shell-test.html"), &embedded);
    ASSERT_EQ(harness.run(std::move(config)), 0);

    auto served = harness.report("main", "served");
    ASSERT_TRUE(served);
    ASSERT_FALSE(embedded.entries().empty());
    for (auto const& asset : embedded.entries()) {
        std::string const path(asset.path);
        SCOPED_TRACE(path);
        auto plain = shell::decode_asset(asset);
        ASSERT_TRUE(plain);
        // The page's report is an object keyed by path, so each embedded asset is looked up under
        // its own path.
        auto const& got = (*served)[path];
        EXPECT_EQ(got["status"], 200);
        EXPECT_EQ(got["type"], std::string(shell::mime_type_for(path)));
        EXPECT_EQ(got["sha256"], sha256_hex(*plain));
    }
    // A path that is not in the table is answered with 404.
    EXPECT_EQ((*served)["/missing.js"]["status"], 404);
    auto index = shell::decode_asset(*embedded.find("/index.html"));
    ASSERT_TRUE(index);
    // The query string is ignored when the asset is looked up, so the bytes served must equal the
    // plain index.
    EXPECT_EQ((*served)["/index.html?query=1"]["sha256"], sha256_hex(*index));
}

// Runs the real interface in the main window and in an undecorated transparent hud window. The
// test ends once main has asked for its settings and both pages have registered event listeners.
TEST(ShellPages, BothWindowsRunTheEmbeddedInterface) {
    AppContext context = build_app_context(make_asset_table());
    shell::Config config = shell_config(context);
    shell::WindowDescriptor hud = test_window("hud", "index.html#hud");
    hud.inner_size = { 120, 30 };
    hud.transparent = true;
    hud.decorations = false;
    config.windows.push_back(hud);

    ShellHarness harness;
    std::set<std::string> main_commands;
    // This handler knows no app command: each is answered with the shell's error.
    harness.commands = [&](shell::Invocation& invocation) {
        // Commands are recorded but declined. The mere arrival of get_settings shows the main
        // page's script ran.
        if (invocation.window == "main") main_commands.insert(invocation.command);
        return false;
    };
    exit_when([&] {
        return main_commands.contains("get_settings") && shell::testing::listener_count("main") > 0
            && shell::testing::listener_count("hud") > 0;
    });
    ASSERT_EQ(harness.run(std::move(config)), 0) << "the pages' scripts did not start";
    EXPECT_TRUE(main_commands.contains("get_settings"));
}

TEST(ShellPages, OtherOriginsAreRefusedAndTheirPagesCannotCall) {
    // A foreign page whose script tries to report "evil" through the same message handler the
    // bridge uses.
    HttpServer server({ { "GET", "/evil.html", 200, { { "Content-Type", "text/html" } },
        "<!doctype html><script>window.webkit.messageHandlers.nolu.postMessage("
        "JSON.stringify({ id: 1, cmd: 'test_report', args: { name: 'evil', value: 1 } }));</script>" } });
    ShellHarness harness;
    std::vector<std::shared_ptr<shell::Responder>> waiting;
    bool evil_loaded = false;
    harness.commands = [&](shell::Invocation& invocation) {
        if (invocation.command == "evil_url") {
            invocation.responder.resolve(server.url("/evil.html"));
            return true;
        }
        if (invocation.command == "refusal_count") {
            invocation.responder.resolve(shell::testing::refused_navigation_count());
            return true;
        }
        if (invocation.command == "wait_refusals") {
            // Answers once the lock has refused that many navigations.
            auto const count = invocation.args.value("count", 0);
            // The responder moves into shared ownership so a timeout can resolve it later.
            // Returning true marks the command as handled even though the answer comes afterwards.
            auto responder = std::make_shared<shell::Responder>(std::move(invocation.responder));
            auto* poll = new std::function<bool()>([count, responder] {
                if (shell::testing::refused_navigation_count() < std::uint64_t(count)) return false;
                responder->resolve(nullptr);
                return true;
            });
            // Polls every 20 ms until the lock has refused enough navigations. The closure is
            // freed by the destroy notify once it returns true.
            g_timeout_add_full(G_PRIORITY_DEFAULT, 20, [](gpointer data) -> gboolean {
                return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
            }, poll, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
            return true;
        }
        if (invocation.command == "load_evil") {
            invocation.responder.resolve(nullptr);
            // Past the lock on purpose: what such a page can do is the point of this step.
            shell::post_to_main([&] {
                shell::testing::load_unchecked("main", server.url("/evil.html"));
                evil_loaded = true;
            });
            return true;
        }
        return false;
    };
    std::string const script = R"(
import { invoke, report } from "/bridge.js";
const evil = await invoke("evil_url");
// Each attempt must add one refusal; a navigation that went through would end this script.
const attempt = async (start) => {
  const count = await invoke("refusal_count");
  start();
  await invoke("wait_refusals", { count: count + 1 });
};
report("opened", window.open("nolu://localhost/index.html#other") === null);
await attempt(() => { location.href = evil; });
// WebKit itself keeps pages of other schemes from opening local files, before any policy
// question: the page must simply still be here after the next attempt.
location.href = "file:///etc/hostname";
await attempt(() => {
  const frame = document.createElement("iframe");
  frame.src = evil;
  document.body.appendChild(frame);
});
report("still_here", location.href);
// Frames inside our own page whose documents are not ours: each tries a call and then says so
// (or is refused before it loads); none of the calls may reach a command.
const frameScript = (name) => `<script>try { window.webkit.messageHandlers.nolu.postMessage(JSON.stringify(
  { id: 1, cmd: "test_report", args: { name: "${name}", value: 1 } })); } catch (e) {}
  parent.postMessage("${name}", "*");</` + `script>`;
const posted = new Set();
const waiters = [];
window.addEventListener("message", (event) => { posted.add(event.data); waiters.forEach((w) => w()); });
const postedOrRefused = async (name, add) => {
  const count = await invoke("refusal_count");
  add();
  const refused = invoke("wait_refusals", { count: count + 1 });
  const said = new Promise((resolve) => { const check = () => posted.has(name) && resolve(); waiters.push(check); check(); });
  await Promise.race([refused, said]);
};
const frames = {
  data: (f) => { f.src = "data:text/html," + encodeURIComponent(frameScript("data")); },
  srcdoc: (f) => { f.srcdoc = frameScript("srcdoc"); },
  blob: (f) => { f.src = URL.createObjectURL(new Blob([frameScript("blob")], { type: "text/html" })); },
};
for (const [name, set] of Object.entries(frames)) {
  await postedOrRefused(name, () => { const frame = document.createElement("iframe"); set(frame); document.body.appendChild(frame); });
}
report("frames_tried", [...posted].sort());
await invoke("load_evil");
)";
    shell::Config config;
    config.windows = { test_window("main") };
    config.assets = make_test_assets(test_page_files(script));
    // Ends once the unchecked load has happened and the shell has refused at least one call, which
    // the foreign page's postMessage attempt is expected to cause.
    exit_when([&] { return evil_loaded && shell::testing::refused_call_count() >= 1; });
    ASSERT_EQ(harness.run(std::move(config)), 0);

    EXPECT_EQ(harness.report("main", "opened"), Json(true));
    // Despite all the attempts, the main page is still at its own address.
    EXPECT_EQ(harness.report("main", "still_here"), Json("nolu://localhost/index.html"));
    EXPECT_FALSE(harness.report("main", "evil")) << "a foreign page reached a command";
    EXPECT_TRUE(harness.report("main", "frames_tried")) << "the frames' step did not end";
    // Each frame would report under its own name, so none of these names may appear among the
    // reports.
    for (char const* frame : { "data", "srcdoc", "blob" }) {
        SCOPED_TRACE(frame);
        EXPECT_FALSE(harness.report("main", frame)) << "a frame reached a command";
    }
    // Only the deliberate load reached the server; the refused navigations never left the view.
    EXPECT_EQ(server.requests().size(), 1u);
}

}
}
