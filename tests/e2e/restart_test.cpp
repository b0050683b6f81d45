// The restart after an update, through the real binary on a private X server and session bus:
// the program started anew from its saved path takes over the single-instance name. The test
// build's SIGUSR2 stands in for the update box's buttons.
#include "e2e/nolu_process.h"

#include "shell/facilities/facilities.h"
#include "shell/updater/updater.h"
#include "support/http_server.h"
#include "support/minisign.h"
#include "support/session_bus.h"
#include "support/support.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace nolu::test {
namespace {

constexpr char const* SECOND_START_LINE = "[startup] 既に起動しているため、既存のウィンドウを表示します";

// The process that owns the instance's name on the session bus, or nothing.
std::optional<pid_t> name_owner_pid() {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    std::string const name = shell::single_instance_bus_name("com.nolu.app");
    g_autoptr(GVariant) pid = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!pid) return std::nullopt;
    guint32 value = 0;
    g_variant_get(pid, "(u)", &value);
    return static_cast<pid_t>(value);
}

bool is_gone(pid_t pid) {
    std::error_code ec;
    std::string const stat = fs::exists(fs::path("/proc") / std::to_string(pid) / "stat", ec)
        ? read_file(fs::path("/proc") / std::to_string(pid) / "stat")
        : "";
    // A zombie whose parent has gone counts as ended.
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

std::vector<std::string> command_line(pid_t pid) {
    std::string const raw = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
        auto const end = raw.find('\0', start);
        args.push_back(raw.substr(start, end - start));
        start = end == std::string::npos ? raw.size() : end + 1;
    }
    return args;
}

// Ends the restarted program (not a child of ours) and what it started in its group. It writes
// to the old program's log files, where that program's NoluProcess finds a leak report. Without
// a restarted program the group is left to that NoluProcess, which stops the old one first.
struct EndsProcess {
    pid_t pid = -1;
    pid_t group = -1;
    ~EndsProcess() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (!wait_until([&] { return is_gone(pid); }, std::chrono::seconds(30))) {
            ADD_FAILURE() << "the restarted program did not end at SIGTERM";
            ::kill(pid, SIGKILL);
        }
        if (group > 0) ::kill(-group, SIGKILL);
    }
};

void copy_program(fs::path const& to) {
    fs::path const part = to.string() + ".part";
    fs::copy_file(NoluProcess::binary(), part, fs::copy_options::overwrite_existing);
    fs::permissions(part, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::rename(part, to);  // a new file in place, as an install leaves it
}

TEST(RestartE2E, TheProgramStartedAnewFromItsPathTakesTheNameAndStillHandsOver) {
    XServer x;
    SessionBus bus;
    TempDir home;
    TempDir app;
    fs::path const program = app / "nolu";
    copy_program(program);

    NoluProcess old(home.path(), { "--autostart" }, {}, program);
    ASSERT_TRUE(old.wait_for_out("[startup] 自動起動のためウィンドウは非表示")) << old.out() << old.err();
    ASSERT_TRUE(wait_until([&] { return name_owner_pid() == old.pid(); })) << old.err();
    pid_t const old_pid = old.pid();
    EndsProcess cleanup { -1, old_pid };

    copy_program(program);  // the running program's own file is now gone
    ASSERT_EQ(::kill(old_pid, SIGUSR2), 0);
    EXPECT_EQ(old.wait_exit(), 0) << old.err();

    std::optional<pid_t> restarted;
    ASSERT_TRUE(wait_until([&] {
        restarted = name_owner_pid();
        return restarted && *restarted != old_pid;
    }, std::chrono::seconds(30))) << old.out() << old.err();
    cleanup.pid = *restarted;
    EXPECT_TRUE(is_gone(old_pid));
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(*restarted) / "exe"), program);
    EXPECT_EQ(command_line(*restarted), std::vector<std::string> { program.string() });  // no "--autostart"

    // Without "--autostart" the restarted program shows its main window.
    XQuery query;
    auto main = query.wait_for("NOLU");
    ASSERT_TRUE(main) << old.out() << old.err();
    EXPECT_TRUE(wait_until([&] { return query.is_viewable(*main); }));

    // The restarted program writes to the log files it inherited.
    NoluProcess second(home.path());
    EXPECT_EQ(second.wait_exit(), 0) << second.err();
    EXPECT_TRUE(old.wait_for_out(SECOND_START_LINE)) << old.out();
    EXPECT_EQ(name_owner_pid(), restarted);
}

std::size_t occurrences(std::string const& text, std::string const& line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
    return count;
}

TEST(RestartE2E, AProgramThatCannotStartLeavesTheOldOneTheInstance) {
    XServer x;
    SessionBus bus;
    TempDir home;
    TempDir app;
    fs::path const program = app / "nolu";
    copy_program(program);

    NoluProcess old(home.path(), { "--autostart" }, {}, program);
    ASSERT_TRUE(old.wait_for_out("[startup] 自動起動のためウィンドウは非表示")) << old.out() << old.err();
    ASSERT_TRUE(wait_until([&] { return name_owner_pid() == old.pid(); })) << old.err();
    pid_t const old_pid = old.pid();
    EndsProcess cleanup { -1, old_pid };

    struct Case {
        char const* name;
        std::function<void()> break_program;
        char const* cause;
    } const cases[] = {
        { "not executable", [&] { fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write); },
            "Permission denied" },
        { "moved away", [&] { fs::rename(program, app / "moved"); }, "No such file or directory" },
    };
    std::size_t attempts = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.break_program();
        ASSERT_EQ(::kill(old_pid, SIGUSR2), 0);
        ++attempts;
        ASSERT_TRUE(wait_until([&] { return occurrences(old.err(), "[startup] 再起動できません: ") == attempts; }))
            << old.err();
        EXPECT_NE(old.err().find(c.cause), std::string::npos) << old.err();
        EXPECT_TRUE(old.running());
        EXPECT_TRUE(wait_until([&] { return name_owner_pid() == old_pid; })) << old.err();

        // The next start is still handed to the old program instead of running beside it.
        std::size_t const handed_before = occurrences(old.out(), SECOND_START_LINE);
        NoluProcess second(home.path());
        EXPECT_EQ(second.wait_exit(), 0) << second.err();
        EXPECT_TRUE(wait_until([&] { return occurrences(old.out(), SECOND_START_LINE) == handed_before + 1; }))
            << old.out();
        EXPECT_EQ(name_owner_pid(), old_pid);
    }
}

TEST(RestartE2E, TheBinaryInstallsASignedUpdateBesideItselfAndRestartsIntoIt) {
    XServer x;
    SessionBus bus;
    TempDir home;
    TempDir app;
    TempDir work;
    fs::path const program = app / "nolu";
    copy_program(program);
    std::string const installed_before = read_file(program);

    // The new version says so, then runs the real program in its place.
    fs::path const marker = work / "version";
    std::string const new_version = "#!/bin/sh\necho \"0.2.0 $#\" > '" + marker.string() + "'\nexec '"
        + NoluProcess::binary().string() + "' \"$@\"\n";
    write_file(work / "package", new_version);
    MinisignKey key(work / "key");
    MinisignKey other_key(work / "other-key");
    HttpServer server;
    auto serve = [&](std::string const& signature) {
        server.set_routes({
            { "GET", "/api/update/linux/" + shell::updater::machine_arch() + "/0.1.7", 200, {},
                nlohmann::json { { "version", "0.2.0" }, { "url", server.url("/nolu-0.2.0") }, { "signature", signature } }
                    .dump() },
            { "GET", "/nolu-0.2.0", 200, {}, new_version },
        });
    };

    NoluProcess old(home.path(), { "--autostart" },
        { { "NOLU_TEST_UPDATE_ENDPOINT", server.url("/api/update/{{target}}/{{arch}}/{{current_version}}") },
            { "NOLU_TEST_UPDATE_PUBKEY", key.public_key_base64() } },
        program);
    ASSERT_TRUE(old.wait_for_out("[startup] 自動起動のためウィンドウは非表示")) << old.out() << old.err();
    ASSERT_TRUE(wait_until([&] { return name_owner_pid() == old.pid(); })) << old.err();
    pid_t const old_pid = old.pid();
    EndsProcess cleanup { -1, old_pid };

    // Signed by another key: refused, nothing installed, the program runs on.
    serve(other_key.sign(work / "package", "nolu 0.2.0 linux " + shell::updater::machine_arch()));
    ASSERT_EQ(::kill(old_pid, SIGUSR2), 0);
    ASSERT_TRUE(old.wait_for_err("[startup] アップデートの署名を確認できません: 別の鍵による署名です")) << old.err();
    EXPECT_TRUE(old.running());
    EXPECT_EQ(read_file(program), installed_before);

    serve(key.sign(work / "package", "nolu 0.2.0 linux " + shell::updater::machine_arch()));
    ASSERT_EQ(::kill(old_pid, SIGUSR2), 0);
    EXPECT_EQ(old.wait_exit(), 0) << old.err();
    EXPECT_EQ(read_file(program), new_version);
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && !read_file(marker).empty(); })) << old.err();
    EXPECT_EQ(read_file(marker), "0.2.0 0\n");  // the new version, started without "--autostart"

    std::optional<pid_t> restarted;
    ASSERT_TRUE(wait_until([&] {
        restarted = name_owner_pid();
        return restarted && *restarted != old_pid;
    }, std::chrono::seconds(30))) << old.out() << old.err();
    cleanup.pid = *restarted;
    EXPECT_TRUE(is_gone(old_pid));

    NoluProcess second(home.path());
    EXPECT_EQ(second.wait_exit(), 0) << second.err();
    EXPECT_TRUE(old.wait_for_out(SECOND_START_LINE)) << old.out();
    EXPECT_EQ(name_owner_pid(), restarted);
}

std::vector<fs::path> staging_files(fs::path const& folder) {
    std::vector<fs::path> found;
    for (auto const& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("nolu-update-")) found.push_back(entry.path());
    return found;
}

TEST(RestartE2E, WhatAnUpdateKilledHalfWayLeftIsRemovedAtTheNextStart) {
    XServer x;
    SessionBus bus;
    TempDir home;
    TempDir app;
    TempDir work;
    TempDir tmp;  // the temporary folder of both starts
    fs::path const program = app / "nolu";
    copy_program(program);
    std::string const installed_before = read_file(program);

    // The package's first bytes come, then nothing for longer than the test runs.
    write_file(work / "package", "#!/bin/sh\necho 0.2.0\n" + std::string(4096, '#') + "\n");
    MinisignKey key(work / "key");
    HttpServer server;
    HttpRoute stalling { "GET", "/nolu-0.2.0", 200, {}, read_file(work / "package") };
    stalling.chunk_sizes = { 1024 };
    stalling.chunk_delay_seconds = 600;
    server.set_routes({
        { "GET", "/api/update/linux/" + shell::updater::machine_arch() + "/0.1.7", 200, {},
            nlohmann::json { { "version", "0.2.0" }, { "url", server.url("/nolu-0.2.0") },
                { "signature", key.sign(work / "package", "nolu 0.2.0 linux " + shell::updater::machine_arch()) } }
                .dump() },
        stalling,
    });
    std::vector<std::pair<std::string, std::string>> const env {
        { "TMPDIR", tmp.path().string() },
        { "NOLU_TEST_UPDATE_ENDPOINT", server.url("/api/update/{{target}}/{{arch}}/{{current_version}}") },
        { "NOLU_TEST_UPDATE_PUBKEY", key.public_key_base64() },
    };
    fs::path staging;
    {
        NoluProcess killed(home.path(), { "--autostart" }, env, program);
        ASSERT_TRUE(killed.wait_for_out("[startup] 自動起動のためウィンドウは非表示")) << killed.out() << killed.err();
        ASSERT_EQ(::kill(killed.pid(), SIGUSR2), 0);
        ASSERT_TRUE(wait_until([&] {
            auto const found = staging_files(tmp.path());
            return found.size() == 1 && fs::file_size(found[0]) == 1024;
        }, std::chrono::seconds(30))) << killed.err();
        staging = staging_files(tmp.path())[0];
        ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
        EXPECT_EQ(killed.wait_exit(), std::nullopt);
        ::kill(-killed.pid(), SIGKILL);  // its web processes
    }
    EXPECT_TRUE(fs::exists(staging));
    // A kill while the new executable is written beside the old one leaves a copy like this.
    fs::path const unfinished_install = app / ".nolu.update-Kq3xZ1";
    fs::copy_file(program, unfinished_install);

    NoluProcess next(home.path(), { "--autostart" }, { { "TMPDIR", tmp.path().string() } }, program);
    ASSERT_TRUE(next.wait_for_out("[startup] 自動起動のためウィンドウは非表示")) << next.out() << next.err();
    EXPECT_TRUE(next.wait_for_out("[update] 中断されたアップデートの一時ファイルを削除: " + staging.string())) << next.out();
    EXPECT_TRUE(next.wait_for_out("[update] 中断されたアップデートの一時ファイルを削除: " + unfinished_install.string()))
        << next.out();
    EXPECT_TRUE(staging_files(tmp.path()).empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(app.path()), fs::directory_iterator()), 1);  // the program alone
    EXPECT_EQ(read_file(program), installed_before);
}

}
}
