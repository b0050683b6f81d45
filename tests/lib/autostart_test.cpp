/*
 * Tests the desktop-entry autostart support: the Exec-line quoting and its round trip through the
 * matching parser, the refusal of program paths that hold line breaks, and the Autostart class
 * writing and removing its entry. The AutostartFolder fixture points XDG_CONFIG_HOME and HOME into
 * a temporary folder, so each test starts with no entry. The console lines of sync_autostart and
 * its event-log line are checked by capturing stdout and stderr. One test launches the written
 * entry through GLib, so the quoting is judged by a real desktop-entry reader and not only by the
 * project's own parser.
 */
#include "lib/lib.h"

#include "storage/event_log.h"
#include "support/support.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace nolu::app {
namespace {

using namespace nolu::test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Each case pairs a program path with the expected Exec value, written as C++ literals. A source
// "\\\\\"" is two backslashes and a quote in the file: the quote gets a backslash inside the
// quoted argument, and string escaping then doubles that backslash. A plain path stays unquoted. A
// space, quote, backslash, dollar, backtick or apostrophe forces double quotes. "%" becomes "%%"
// with or without quotes.
TEST(DesktopExecLine, QuotesArgumentsByTheDesktopEntryRules) {
    struct Case {
        std::string program;
        std::string expected;
    };
    Case const cases[] = {
        { "/usr/bin/nolu", "/usr/bin/nolu --autostart" },
        { "/opt/my apps/nolu", "\"/opt/my apps/nolu\" --autostart" },
        { "/opt/say \"hi\"/nolu", "\"/opt/say \\\\\"hi\\\\\"/nolu\" --autostart" },
        { "/opt/back\\slash/nolu", "\"/opt/back\\\\\\\\slash/nolu\" --autostart" },
        { "/opt/100%/nolu", "/opt/100%%/nolu --autostart" },
        { "/opt/$HOME/`x`/nolu", "\"/opt/\\\\$HOME/\\\\`x\\\\`/nolu\" --autostart" },
        { "/opt/it's/nolu", "\"/opt/it's/nolu\" --autostart" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.program);
        // Checking the parser's output against the original program and argument proves the round
        // trip: whatever quoting the writer adds, the reader removes exactly.
        auto line = shell::desktop_exec_line(c.program, { "--autostart" });
        ASSERT_TRUE(line) << line.error().message;
        EXPECT_EQ(*line, c.expected);
        auto parsed = shell::parse_desktop_exec_line(*line);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(*parsed, (std::vector<std::string> { c.program, "--autostart" }));
    }
}

TEST(DesktopExecLine, RefusesAPathThatCouldAddLines) {
    // A line feed or carriage return would end the Exec line and let the rest of the path be read
    // as further keys. desktop_exec_line must fail instead, and its message must not carry the
    // break, so the failure still prints as one line.
    for (std::string program : { "/opt/a\nExec=/bin/evil/nolu", "/opt/a\r/nolu" }) {
        auto line = shell::desktop_exec_line(program, { "--autostart" });
        ASSERT_FALSE(line);
        EXPECT_EQ(line.error().message.find('\n'), std::string::npos);
    }
}

// SetUp runs before each test. Members are destroyed in reverse order, so env restores the
// variables before dir removes the folder.
class AutostartFolder : public testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", (dir / "config").string());
        env.set("HOME", (dir / "home").string());
    }
    // The file an Autostart named "NOLU" is expected to write under $XDG_CONFIG_HOME/autostart.
    fs::path entry() const { return dir / "config" / "autostart" / "NOLU.desktop"; }

    TempDir dir;
    ScopedEnv env;
};

// The entry is launched by GLib's own desktop-entry code: the program must receive exactly
// its path and "--autostart", whatever its folder is called. ("%" is left to the table above:
// GLib checks that the program exists before it expands "%%".)
TEST_F(AutostartFolder, GLibStartsTheEntryWithTheExactProgramAndArgument) {
    fs::path const folder = dir / "odd \"dir\" $HOME `id` \\ it's";
    fs::create_directories(folder);
    // The script writes $0 and each argument, one per line, to a ".tmp" file and then renames it.
    // argv.txt therefore appears only when complete, and wait_until never sees a half-written
    // file.
    fs::path const program = write_script(folder / "nolu app",
        "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + (dir / "argv.txt").string() + ".tmp\"\nmv \""
            + (dir / "argv.txt").string() + ".tmp\" \"" + (dir / "argv.txt").string() + "\"\n");
    shell::Autostart autostart("NOLU", program, { "--autostart" });
    ASSERT_TRUE(autostart.enable());

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
    ASSERT_NE(info, nullptr) << read_file(entry());
    GError* error = nullptr;
    // No files and no launch context are passed, so the child's arguments come only from the Exec
    // line.
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(info);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "argv.txt"); }));
    // The path is quoted in the file because of its space and other characters, yet sh must
    // receive it unchanged as $0.
    EXPECT_EQ(read_file(dir / "argv.txt"), program.string() + "\n--autostart\n");
}

// sync_autostart prints one line on stdout only when it changes the state. Asking again for the
// current state prints nothing on either stream. The program need not exist for enable to write
// the entry.
TEST_F(AutostartFolder, EnableWritesTheEntryAndDisableRemovesIt) {
    fs::path const program = dir / "my programs" / "nolu";
    shell::Autostart autostart("NOLU", program, { "--autostart" });

    CaptureStdout();
    CaptureStderr();
    sync_autostart(autostart, true);
    EXPECT_EQ(GetCapturedStdout(), "[autostart] 登録しました\n");
    EXPECT_EQ(GetCapturedStderr(), "");
    std::string const text = read_file(entry());
    // The space in "my programs" makes the writer quote the path.
    EXPECT_NE(text.find("\nExec=\"" + program.string() + "\" --autostart\n"), std::string::npos) << text;
    // rfind with position 0 is a starts-with test: the group header must be the file's first line.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=NOLU\n"), std::string::npos);
    EXPECT_EQ(autostart.is_enabled().value(), true);

    CaptureStdout();
    CaptureStderr();
    sync_autostart(autostart, true);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");

    CaptureStdout();
    sync_autostart(autostart, false);
    EXPECT_EQ(GetCapturedStdout(), "[autostart] 解除しました\n");
    EXPECT_FALSE(fs::exists(entry()));

    CaptureStdout();
    CaptureStderr();
    sync_autostart(autostart, false);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(AutostartFolder, FallsBackToTheHomeConfigFolder) {
    // Whether XDG_CONFIG_HOME is unset or relative, the entry must land under $HOME/.config. A
    // relative value is not used as the folder.
    for (bool relative : { false, true }) {
        SCOPED_TRACE(relative);
        if (relative)
            env.set("XDG_CONFIG_HOME", "relative/config");
        else
            env.unset("XDG_CONFIG_HOME");
        shell::Autostart autostart("NOLU", "/usr/bin/nolu", { "--autostart" });
        ASSERT_TRUE(autostart.enable());
        EXPECT_TRUE(fs::exists(dir / "home" / ".config" / "autostart" / "NOLU.desktop"));
        // Removing the entry in each round keeps the second round's exists check from passing on
        // the first round's file.
        ASSERT_TRUE(autostart.disable());
    }
}

TEST_F(AutostartFolder, AFileInPlaceOfTheFolderGivesTheFailureLineAndTheLogLine) {
    // A regular file in place of the autostart folder makes enable fail.
    write_file(dir / "config" / "autostart", "not a folder");
    shell::Autostart autostart("NOLU", "/usr/bin/nolu", { "--autostart" });
    CaptureStdout();
    CaptureStderr();
    sync_autostart(autostart, true);
    EXPECT_EQ(GetCapturedStdout(), "");
    std::string const err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("[autostart] 変更に失敗: ", 0), 0u) << err;
    // Exactly one stderr line, made of the prefix and the cause, and nothing on stdout.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // The cause is the stderr text after the prefix; the final -1 drops the trailing newline. The
    // newest event-log line must carry the same cause.
    std::string const cause = err.substr(std::string("[autostart] 変更に失敗: ").size(),
        err.size() - std::string("[autostart] 変更に失敗: ").size() - 1);
    auto const events = storage::recent_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "autostart: 変更に失敗 " + cause);
}

TEST_F(AutostartFolder, AProgramPathWithALineBreakIsRefusedAndNothingIsWritten) {
    // The line break is caught while building the Exec line, before any file is written, so no
    // entry exists afterwards.
    shell::Autostart autostart("NOLU", "/opt/x\nExec=/bin/sh -c evil\n/nolu", { "--autostart" });
    CaptureStderr();
    sync_autostart(autostart, true);
    std::string const err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("[autostart] 変更に失敗: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(entry()));
}

}
}
