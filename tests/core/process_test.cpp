/*
 * Tests `process::run` and its helpers. A `Command` names a program and arguments, and can set how
 * input and output are handled, the environment, the working folder, a time limit and a cap on
 * error output. `run` returns an `Outcome` whose `finished` and `failure` parts are optional and
 * can both be set, as when feeding input fails but the child still exits. The tests also check
 * that a timeout or `end_all_groups` kills the child's whole process group. They check that a
 * child dies with its parent even when the parent is killed with SIGKILL.
 */
#include "core/process.h"
#include "core/thread.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace nolu;
using nolu::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The whole script is passed as the argument of `-c`, so shell syntax such as redirection, `&` and
// `$$` works in it.
process::Command shell(std::string script) {
    process::Command command;
    command.program = "/bin/sh";
    command.args = { "-c", std::move(script) };
    return command;
}

}

TEST(Process, CapturesOutputAndExitCodeApart) {
    // Standard output and standard error are captured into separate strings, and a nonzero exit is
    // not success.
    auto outcome = process::run(shell("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.finished->output, "out");
    EXPECT_EQ(outcome.finished->error_output, "err");
    EXPECT_EQ(outcome.finished->exit_code, 3);
    EXPECT_FALSE(outcome.finished->success());
}

TEST(Process, MissingProgramIsAStartFailure) {
    // Both a name looked up on the search path and a missing absolute path fail at the Start stage
    // with the ENOENT text.
    for (std::string program : { "nolu-no-such-program", "/nonexistent/prog" }) {
        SCOPED_TRACE(program);
        process::Command command;
        command.program = program;
        auto outcome = process::run(command);
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(outcome.failure->stage, process::Stage::Start);
        EXPECT_EQ(outcome.failure->message, "No such file or directory");
    }
}

TEST(Process, DeathBySignalIsKeptApartFromAnExit) {
    // A death by signal leaves `exit_code` empty and records the signal number instead.
    auto outcome = process::run(shell("kill -9 $$"));
    ASSERT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.finished->exit_code);
    EXPECT_EQ(outcome.finished->signal, 9);
    EXPECT_EQ(process::describe_end(*outcome.finished), "signal 9");
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
    auto command = shell("cat; head -c 300000 /dev/zero >&2");
    command.input = process::Input::Pipe;
    // 1 MiB echoed back by `cat`, plus 300,000 bytes on standard error, overfill the pipes. If
    // `run` wrote all input before reading, `cat` would block on full output and both sides would
    // wait forever.
    command.input_bytes = std::string(1 << 20, 'x');
    auto outcome = process::run(command);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.finished->output.size(), std::size_t(1) << 20);
    EXPECT_EQ(outcome.finished->error_output.size(), 300000u);
}

TEST(Process, ChildThatExitsBeforeReadingGivesAWriteFailure) {
    // With SIGPIPE ignored, writing to the exited child gives EPIPE. 4 MiB cannot fit in the pipe
    // before the shell exits.
    nolu::ignore_sigpipe();
    auto command = shell("exit 0");
    command.input = process::Input::Pipe;
    command.input_bytes = std::string(1 << 22, 'x');
    auto outcome = process::run(command);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->stage, process::Stage::Write);
    EXPECT_EQ(outcome.failure->message, "Broken pipe");
    ASSERT_TRUE(outcome.finished);
    // The write failure and the child's normal exit are both reported.
    EXPECT_EQ(outcome.finished->exit_code, 0);
}

TEST(Process, WorkingFolderAndEnvironmentApplyToTheChildOnly) {
    TempDir dir;
    nolu::test::ScopedEnv env;
    env.set("NOLU_TEST_GONE", "here");
    // `${VAR-unset}` prints "unset" only when the variable is absent, not when it is empty. This
    // proves a `nullopt` entry removes the variable from the child.
    auto command = shell("pwd; echo \"$NOLU_TEST_SET\"; echo \"${NOLU_TEST_GONE-unset}\"");
    command.working_dir = dir.path();
    command.env = { { "NOLU_TEST_SET", "value" }, { "NOLU_TEST_GONE", std::nullopt } };
    auto text = process::output_text(command);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, dir.path().string() + "\nvalue\nunset\n");
    // The overrides reach only the child: the test process's own environment is unchanged.
    EXPECT_EQ(std::getenv("NOLU_TEST_SET"), nullptr);
    EXPECT_STREQ(std::getenv("NOLU_TEST_GONE"), "here");
}

TEST(Process, StdinModes) {
    auto null_in = shell("cat");
    // With the default input, `cat` gets end of input at once and prints nothing.
    EXPECT_EQ(*process::output_text(null_in), "");
    auto discarded = shell("echo hidden; echo gone >&2");
    discarded.output = process::Output::Discard;
    discarded.error_output = process::Output::Discard;
    auto outcome = process::run(discarded);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.finished->output, "");
    EXPECT_EQ(outcome.finished->error_output, "");
}

TEST(Process, OutputTextIsDecodedLossily) {
    auto text = process::output_text(shell("printf 'a\\377b'"));
    ASSERT_TRUE(text);
    // The invalid byte 0xFF becomes U+FFFD (EF BF BD). The literal is split because a `b` right
    // after `\xBD` would be read as another hex digit.
    EXPECT_EQ(*text, "a\xEF\xBF\xBD" "b");
}

TEST(Process, TimeLimitEndsTheChildAndWhatItStarted) {
    // A child that holds its pipes through a background process, and one that closed them.
    struct Case { char const* name; std::string script; };
    // Both cases background a `sleep` and record its pid via `$!`. In the first, the sleep keeps
    // the pipes open, so end of output never comes. In the second, the shell closes them first.
    // Either way the 300 ms limit must kill the group, sleep included.
    Case const cases[] = {
        { "pipes held by a grandchild", "sleep 300 & echo $! > \"$PIDS\"; printf partial; wait" },
        { "pipes closed", "sleep 300 & echo $! > \"$PIDS\"; exec >&- 2>&-; wait" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto command = shell(c.script);
        command.env = { { "PIDS", (dir / "pids").string() } };
        command.time_limit = std::chrono::milliseconds(300);
        auto outcome = process::run(command);
        ASSERT_TRUE(outcome.finished);
        EXPECT_TRUE(outcome.finished->timed_out);
        EXPECT_EQ(outcome.finished->signal, 9);
        pid_t const grandchild = std::stoi(test::read_file(dir / "pids"));
        EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(grandchild); })) << grandchild;
    }
    // A child that ends in time is not touched.
    auto quick = shell("printf done");
    quick.time_limit = std::chrono::seconds(60);
    auto outcome = process::run(quick);
    ASSERT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.finished->timed_out);
    EXPECT_EQ(outcome.finished->output, "done");
    EXPECT_EQ(outcome.finished->exit_code, 0);
}

TEST(Process, ErrorOutputLimitKeepsItsEndAndTheWholeOutput) {
    struct Case { std::size_t written; bool cut; };
    // The script writes exactly `written` bytes: written-4 copies of `e`, then `tail`. With the
    // 4096 limit, 3,000,000 keeps the last 4096 and marks the cut. Exactly 4096, or 100, is kept
    // whole. Standard output is not limited.
    Case const cases[] = { { 3'000'000, true }, { 4096, false }, { 100, false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.written);
        auto command = shell("head -c " + std::to_string(c.written - 4)
            + " /dev/zero | tr '\\0' e >&2; printf tail >&2; head -c 2000000 /dev/zero");
        command.error_output_limit = 4096;
        auto outcome = process::run(command);
        ASSERT_TRUE(outcome.finished);
        auto const& finished = *outcome.finished;
        EXPECT_EQ(finished.error_output.size(), std::min<std::size_t>(c.written, 4096));
        EXPECT_TRUE(finished.error_output.ends_with("eetail"));
        EXPECT_EQ(finished.error_output_cut, c.cut);
        EXPECT_EQ(finished.output.size(), 2'000'000u);
    }
}

// The child of a process that dies goes with it, whichever way the process ends.
TEST(Process, ChildLeadsItsOwnGroupAndEndsWithItsParent) {
    TempDir dir;
    fs::path const pid_file = dir / "child";
    // The forked child calls `run` and then `_exit`, leaving the test itself in the original
    // process.
    pid_t const parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The pid is written to a `.new` file and then renamed, so the waiting side never reads a
        // partly written number.
        auto command = shell("echo $$ > \"$PID_FILE.new\" && mv \"$PID_FILE.new\" \"$PID_FILE\"; exec sleep 300");
        command.env = { { "PID_FILE", pid_file.string() } };
        (void)process::run(command);
        ::_exit(0);
    }
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(pid_file); }, std::chrono::seconds(30)));
    pid_t const child = std::stoi(test::read_file(pid_file));
    // The child leads its own process group, so its group id equals its pid.
    EXPECT_EQ(::getpgid(child), child);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(child); })) << child;
}

// What nolu runs at its own end: every running child's whole group goes, a grandchild the
// child waits for included (a wrapper script that does not exec its program).
TEST(Process, EndAllGroupsEndsEveryRunningChildAndWhatItStarted) {
    TempDir dir;
    struct Run {
        fs::path pid_file;
        process::Outcome outcome;
        std::thread thread;
    };
    Run runs[2];
    for (int i = 0; i < 2; ++i) {
        runs[i].pid_file = dir / ("grandchild" + std::to_string(i));
        // Each thread writes its own `Run` element, which outlives the thread because every thread
        // is joined below.
        runs[i].thread = std::thread([&run = runs[i]] {
            // The inner shell records its pid and becomes `sleep`. The outer shell waits for it
            // and would print "after" only once it ends.
            auto command = shell("sh -c 'echo $$ > \"$PID_FILE.new\"; mv \"$PID_FILE.new\" \"$PID_FILE\"; exec sleep 300'; "
                                 "echo after");
            command.env = { { "PID_FILE", run.pid_file.string() } };
            run.outcome = process::run(command);
        });
    }
    bool started = true;
    for (auto& run : runs)
        started = started && test::wait_until([&] { return fs::exists(run.pid_file); }, std::chrono::seconds(30));
    process::end_all_groups();  // also when a start was missed, so that the threads end
    for (auto& run : runs) run.thread.join();
    // The check comes after the joins so no thread is left running if it fails.
    ASSERT_TRUE(started);
    for (auto& run : runs) {
        ASSERT_TRUE(run.outcome.finished);
        EXPECT_EQ(run.outcome.finished->signal, SIGKILL);
        // Empty output shows the outer shell was killed too, not left to print "after" once the
        // sleep died.
        EXPECT_EQ(run.outcome.finished->output, "");
        pid_t const grandchild = std::stoi(test::read_file(run.pid_file));
        EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(grandchild); })) << grandchild;
    }
}
