// The update box's road through the real shell: a page checks, downloads and installs a signed
// update from a loopback server, then restarts into the new program.
#include "harness.h"

#include "shell/facilities/facilities.h"
#include "shell/updater/updater.h"
#include "support/http_server.h"
#include "support/minisign.h"

#include <gtest/gtest.h>

namespace nolu::test {
namespace {

// Check, download + install, download-and-install, a few refused calls, then the restart.
constexpr char const* PAGE_SCRIPT = R"JS(
import { invoke, channel, report, done } from "/bridge.js";
const failure = (promise) => promise.then(() => "no error", (error) => error);
try {
  const update = await invoke("plugin:updater|check", {});
  report("update", update);

  const first = channel();
  const bytesRid = await invoke("plugin:updater|download", { onEvent: first.argument, rid: update.rid });
  report("download_events", await first.done);
  await invoke("plugin:updater|install", { updateRid: update.rid, bytesRid });
  report("bytes_rid", bytesRid);
  report("bytes_after_install", await failure(invoke("plugin:resources|close", { rid: bytesRid })));

  const second = channel();
  await invoke("plugin:updater|download_and_install", { onEvent: second.argument, rid: update.rid });
  report("download_and_install_events", (await second.done).map((message) => message.event));

  report("unknown_rid", await failure(invoke("plugin:updater|download", { onEvent: channel().argument, rid: 999999 })));
  report("no_channel", await failure(invoke("plugin:updater|download_and_install", { rid: update.rid })));
  await invoke("plugin:resources|close", { rid: update.rid });
  report("closed_update", await failure(invoke("plugin:updater|download_and_install", { onEvent: channel().argument, rid: update.rid })));
  report("ready", true);
  await invoke("plugin:process|restart", {});
} catch (error) {
  report("error", String(error));
  await done();
}
)JS";

// Every value the page reports is kept under its name and read back after harness.run. The updater
// commands and the restart hook are registered before the run, so the page can call them from its
// first step.
TEST(UpdaterPageTest, ThePageInstallsTheSignedUpdateAndRestartsIntoIt) {
    TempDir dir;
    ScopedEnv env;
    // The download stages its package under TMPDIR, so pointing TMPDIR at the temporary folder
    // keeps the staged file inside it.
    env.set("TMPDIR", dir.path().string());
    MinisignKey key(dir / "key");
    fs::path const executable = dir / "app" / "nolu";
    fs::path const marker = dir / "restarted";
    // The old program writes "0.1.7" to the marker. The final check wants "0.2.0 0", so a restart
    // into the old program would fail the test.
    write_script(executable, "#!/bin/sh\necho 0.1.7 > '" + marker.string() + "'\n");
    // The new program says which version it is and with which arguments it was started.
    std::string const new_program = "#!/bin/sh\necho \"0.2.0 $#\" > '" + marker.string() + ".part' && mv '"
        + marker.string() + ".part' '" + marker.string() + "'\n";
    // The package file only supplies the bytes to sign. The server serves new_program from memory,
    // so both must hold the same bytes or the signature would not match.
    write_file(dir / "package", new_program);

    // The trusted comment must name the offered version and this machine's architecture, or
    // download refuses the package.
    std::string const signature = key.sign(dir / "package", "nolu 0.2.0 linux " + shell::updater::machine_arch());
    HttpServer server;
    // The first route is the endpoint template after expansion: {{target}} becomes linux, {{arch}}
    // becomes machine_arch() and {{current_version}} becomes 0.1.7.
    server.set_routes({
        { "GET", "/api/update/linux/" + shell::updater::machine_arch() + "/0.1.7", 200, {},
            nlohmann::json { { "version", "0.2.0" }, { "notes", "修正" }, { "pub_date", "2026-12-01T10:00:00Z" },
                { "url", server.url("/nolu-0.2.0") }, { "signature", signature } }
                .dump() },
        { "GET", "/nolu-0.2.0", 200, {}, new_program, 0, 16 },
    });

    shell::updater::Options options;
    options.endpoint = server.url("/api/update/{{target}}/{{arch}}/{{current_version}}");
    options.public_key = key.public_key_base64();
    options.current_version = "0.1.7";
    options.executable = executable;
    // Without this, check refuses the plain-http loopback endpoint, because only https is allowed.
    options.allow_loopback_http = true;
    shell::updater::register_commands(options);
    // The hook stands in for a real restart. It starts the installed executable with no arguments,
    // which is why the marker ends in " 0", and then asks the shell to exit with 0, the code
    // asserted below. If the start fails, its error goes back to the page.
    shell::set_restart_hook([executable]() -> Result<void> {
        if (auto started = shell::start_replacement(nullptr, executable, {}); !started) return started.error();
        shell::request_exit(0);
        return {};
    });

    ShellHarness harness;
    shell::Config config;
    config.identifier = "com.nolu.test";
    config.windows = { test_window("main") };
    config.assets = make_test_assets(test_page_files(PAGE_SCRIPT));
    int const code = harness.run(std::move(config));
    ASSERT_FALSE(harness.timed_out());
    // An "error" report means some awaited call in the script threw. Its dumped text shows which
    // one.
    ASSERT_FALSE(harness.report("main", "error")) << harness.report("main", "error")->dump();
    EXPECT_EQ(code, 0);
    // "ready" is reported just before the restart, so its presence shows every earlier step ran.
    ASSERT_TRUE(harness.report("main", "ready"));

    auto const update = *harness.report("main", "update");
    EXPECT_TRUE(update["rid"].is_number_unsigned());
    EXPECT_EQ(update["available"], true);
    EXPECT_EQ(update["currentVersion"], "0.1.7");
    EXPECT_EQ(update["version"], "0.2.0");
    // check renames pub_date to date and notes to body, while rawJson keeps the server's answer as
    // it was sent.
    EXPECT_EQ(update["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(update["body"], "修正");
    EXPECT_EQ(update["rawJson"]["url"], server.url("/nolu-0.2.0"));

    auto const events = *harness.report("main", "download_events");
    // There must be at least a Started event, one Progress event and a Finished event.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.back()["event"], "Finished");
    std::uint64_t received = 0;
    // Every event between the first and the last must be Progress, and their chunkLength values
    // must add up to the package size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress");
        received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, new_program.size());
    auto const second = *harness.report("main", "download_and_install_events");
    EXPECT_EQ(second.front(), "Started");
    EXPECT_EQ(second.back(), "Finished");

    // The downloaded file is used up by the install.
    EXPECT_EQ(*harness.report("main", "bytes_after_install"), "リソースがありません: " + harness.report("main", "bytes_rid")->dump());
    EXPECT_EQ(*harness.report("main", "unknown_rid"), "リソースがありません: 999999");
    // download_and_install without onEvent must fail, but its message is not pinned.
    EXPECT_NE(*harness.report("main", "no_channel"), "no error");
    // Once the update resource is closed, its rid gives the same error as a rid that never
    // existed.
    EXPECT_EQ(*harness.report("main", "closed_update"), "リソースがありません: " + update["rid"].dump());

    EXPECT_EQ(read_file(executable), new_program);
    // The restarted program writes the marker on its own time, so the test polls for it. Because
    // the program writes through a .part file and then mv, the marker is never seen half written.
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }));
    EXPECT_EQ(read_file(marker), "0.2.0 0\n");
}

}
}
