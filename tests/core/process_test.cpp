#include "core/process.h"
#include "core/thread.h"
#include "support/support.h"

#include <gtest/gtest.h>

using namespace nolu;
using nolu::test::TempDir;

namespace {

process::Command shell(std::string script) {
    process::Command command;
    command.program = "/bin/sh";
    command.args = { "-c", std::move(script) };
    return command;
}

}

TEST(Process, CapturesOutputAndExitCodeApart) {
    auto outcome = process::run(shell("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.finished->output, "out");
    EXPECT_EQ(outcome.finished->error_output, "err");
    EXPECT_EQ(outcome.finished->exit_code, 3);
    EXPECT_FALSE(outcome.finished->success());
}

TEST(Process, MissingProgramIsAStartFailure) {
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
    auto outcome = process::run(shell("kill -9 $$"));
    ASSERT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.finished->exit_code);
    EXPECT_EQ(outcome.finished->signal, 9);
    EXPECT_EQ(process::describe_end(*outcome.finished), "signal 9");
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
    auto command = shell("cat; head -c 300000 /dev/zero >&2");
    command.input = process::Input::Pipe;
    command.input_bytes = std::string(1 << 20, 'x');
    auto outcome = process::run(command);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.finished->output.size(), std::size_t(1) << 20);
    EXPECT_EQ(outcome.finished->error_output.size(), 300000u);
}

TEST(Process, ChildThatExitsBeforeReadingGivesAWriteFailure) {
    nolu::ignore_sigpipe();
    auto command = shell("exit 0");
    command.input = process::Input::Pipe;
    command.input_bytes = std::string(1 << 22, 'x');
    auto outcome = process::run(command);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->stage, process::Stage::Write);
    EXPECT_EQ(outcome.failure->message, "Broken pipe");
}

TEST(Process, WorkingFolderAndEnvironmentApplyToTheChildOnly) {
    TempDir dir;
    nolu::test::ScopedEnv env;
    env.set("NOLU_TEST_GONE", "here");
    auto command = shell("pwd; echo \"$NOLU_TEST_SET\"; echo \"${NOLU_TEST_GONE-unset}\"");
    command.working_dir = dir.path();
    command.env = { { "NOLU_TEST_SET", "value" }, { "NOLU_TEST_GONE", std::nullopt } };
    auto text = process::output_text(command);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, dir.path().string() + "\nvalue\nunset\n");
    EXPECT_EQ(std::getenv("NOLU_TEST_SET"), nullptr);
    EXPECT_STREQ(std::getenv("NOLU_TEST_GONE"), "here");
}

TEST(Process, StdinModes) {
    auto null_in = shell("cat");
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
    EXPECT_EQ(*text, "a\xEF\xBF\xBD" "b");
}
