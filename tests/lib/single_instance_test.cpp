/*
 * Checks the single-instance guard: the first start with an identifier runs, and a later start
 * with the same identifier is handed over. The running instance's callback then gets the later
 * start's arguments and working directory on a thread other than the caller's. The tests also
 * cover releasing the name, a restart through start_replacement that must give the name up before
 * the new program claims it, and a restart that fails and keeps the name. Calls records what
 * reached a callback under a mutex, and the waits use its condition variable.
 */
#include "shell/facilities/facilities.h"

#include "support/session_bus.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nolu::shell {
namespace {

using namespace nolu::test;

// What reached one callback; the handover arrives on another thread, so every field is read and
// written under `mutex`.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::vector<std::string>, std::string>> received;
    std::thread::id thread;

    // The callback appends the arguments and working directory, records which thread ran it, and
    // wakes any waiter.
    SingleInstance::Callback callback() {
        return [this](std::vector<std::string> args, std::string cwd) {
            std::lock_guard lock(mutex);
            received.emplace_back(std::move(args), std::move(cwd));
            thread = std::this_thread::get_id();
            changed.notify_all();
        };
    }
};

TEST(SingleInstance, ASecondStartIsHandedToTheRunningInstanceOnItsOwnThread) {
    SessionBus bus;
    Calls calls;
    auto first = SingleInstance::start("com.nolu.app", { "nolu" }, "/", calls.callback());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)->outcome(), SingleInstance::Outcome::Running);

    Calls unused;
    // Different arguments and working directory from the first start, so the test can see that
    // exactly these values were handed over.
    auto second = SingleInstance::start("com.nolu.app", { "/usr/bin/nolu", "--autostart" }, "/tmp/here", unused.callback());
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ((*second)->outcome(), SingleInstance::Outcome::HandedOver);

    std::unique_lock lock(calls.mutex);
    // The handover reaches the first instance asynchronously, so the test waits up to ten seconds
    // for the first record instead of reading at once.
    ASSERT_TRUE(calls.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !calls.received.empty(); }));
    EXPECT_EQ(calls.received[0].first, (std::vector<std::string> { "/usr/bin/nolu", "--autostart" }));
    EXPECT_EQ(calls.received[0].second, "/tmp/here");
    EXPECT_NE(calls.thread, std::this_thread::get_id());
    // The second start's own callback is never called: it hands over instead of running.
    EXPECT_TRUE(unused.received.empty());
}

TEST(SingleInstance, AReleasedNameLetsTheNextStartRun) {
    SessionBus bus;
    Calls calls;
    auto first = SingleInstance::start("com.nolu.app", { "nolu" }, "/", calls.callback());
    ASSERT_TRUE(first);
    (*first)->release();
    auto next = SingleInstance::start("com.nolu.app", { "nolu" }, "/", calls.callback());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ((*next)->outcome(), SingleInstance::Outcome::Running);
    std::lock_guard lock(calls.mutex);
    EXPECT_TRUE(calls.received.empty());
}

TEST(SingleInstance, ARestartGivesTheNameUpBeforeTheNewProgramStarts) {
    SessionBus bus;
    TempDir dir;
    Calls calls;
    auto first = SingleInstance::start("com.nolu.app", { "nolu" }, "/", calls.callback());
    ASSERT_TRUE(first);
    // The new program claims the name itself as its first act, as nolu does at start.
    fs::path const program = write_script(dir / "new program",
        "#!/bin/sh\n"
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.RequestName com.nolu.app.SingleInstance 4 > \"" + (dir / "reply").string() + ".tmp\"\n"
        "printf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\n"
        "mv \"" + (dir / "reply").string() + ".tmp\" \"" + (dir / "reply").string() + "\"\n");
    ASSERT_TRUE(start_replacement(first->get(), program, { "--autostart", "two words" }));
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "reply"); }));
    // The reply shows the new program got the name, so the old instance had let it go before the
    // program started.
    EXPECT_EQ(read_file(dir / "reply"), "(uint32 1,)\n");  // primary owner: the old one let go
    // Each argument on its own line shows "two words" arrived as one argument.
    EXPECT_EQ(read_file(dir / "args"), "--autostart\ntwo words\n");
}

TEST(SingleInstance, ARestartThatCannotStartTheProgramKeepsTheName) {
    SessionBus bus;
    TempDir dir;
    fs::path const not_executable = dir / "nolu";
    write_file(not_executable, "#!/bin/sh\n");
    // Read and write for the owner only, with no execute bit, so starting it fails with
    // "Permission denied".
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    struct Case { char const* name; fs::path program; char const* cause; };
    Case const cases[] = {
        { "not executable", not_executable, "Permission denied" },
        { "moved away", dir / "gone", "No such file or directory" },
    };
    Calls calls;
    auto first = SingleInstance::start("com.nolu.app", { "nolu" }, "/", calls.callback());
    ASSERT_TRUE(first);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const restarted = start_replacement(first->get(), c.program, {});
        ASSERT_FALSE(restarted);
        EXPECT_TRUE(restarted.error().message.starts_with("再起動できません: ")) << restarted.error().message;
        EXPECT_NE(restarted.error().message.find(c.cause), std::string::npos) << restarted.error().message;

        // The next start is still handed over instead of running as a second instance.
        Calls unused;
        // Adding the case name lets the wait below pick this case's handover by its last argument,
        // since `received` keeps the records of earlier cases.
        auto next = SingleInstance::start("com.nolu.app", { "nolu", c.name }, "/", unused.callback());
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ((*next)->outcome(), SingleInstance::Outcome::HandedOver);
        std::unique_lock lock(calls.mutex);
        ASSERT_TRUE(calls.changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return !calls.received.empty() && calls.received.back().first.back() == c.name;
        }));
    }
}

TEST(SingleInstance, OtherIdentifiersDoNotMeet) {
    SessionBus bus;
    Calls calls;
    auto first = SingleInstance::start("com.nolu.app", { "nolu" }, "/", calls.callback());
    // A different identifier claims a different name, so both run; the name adds
    // ".SingleInstance", and the object path turns the dots into slashes.
    auto other = SingleInstance::start("com.other-app.x", { "x" }, "/", calls.callback());
    ASSERT_TRUE(first);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->outcome(), SingleInstance::Outcome::Running);
    EXPECT_EQ(single_instance_bus_name("com.nolu.app"), "com.nolu.app.SingleInstance");
    EXPECT_EQ(single_instance_object_path("com.nolu.app"), "/com/nolu/app/SingleInstance");
}

TEST(SingleInstance, WithoutASessionBusItRunsUnenforcedWithOneWarningLine) {
    TempDir dir;
    ScopedEnv env;
    // The bus address names a socket that does not exist in an empty temporary folder, so no
    // session bus can be reached.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    testing::internal::CaptureStderr();
    Calls calls;
    auto instance = SingleInstance::start("com.nolu.app", { "nolu" }, "/", calls.callback());
    std::string const err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(instance);
    EXPECT_EQ((*instance)->outcome(), SingleInstance::Outcome::Running);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // rfind with position 0 only matches at the start, so this checks the single line begins with
    // the "[startup] " prefix.
    EXPECT_EQ(err.rfind("[startup] ", 0), 0u) << err;
}

}
}
