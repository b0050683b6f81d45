// inject_wayland with stand-in which, wtype and ydotool scripts; the clipboard is a real
// X server's (as the desktop's X11 compatibility server would be).
#include "inject/inject.h"
#include "support/support.h"

#include "core/process.h"

#include <gtest/gtest.h>

namespace nolu::inject {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_script;

// Each run of a stand-in appends its name and arguments, each ended by NUL, then "\n".
// The stand-ins find their own helpers; the product's PATH holds the stand-ins alone.
constexpr char const RECORD[] = "PATH=/usr/bin:/bin\n"
                                "rec() { { printf '%s\\0' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; echo; } "
                                ">> \"$NOLU_TOOL_LOG\"; }\n";

// Parses options as wtype does: "-s" takes a pause, "--" ends them, an unknown "-x" is refused.
std::string const WTYPE = std::string("#!/bin/sh\n") + RECORD + R"(rec "$@"
if [ "$1" = -s ]; then shift 2; fi
if [ "$1" = -k ]; then
  [ -n "$WTYPE_ENTER_ERROR" ] && { printf '%s\n' "$WTYPE_ENTER_ERROR" >&2; exit 1; }
  exit 0
fi
if [ "$1" != -- ]; then case "$1" in -*) echo "Unknown parameter $1" >&2; exit 1;; esac; fi
[ -n "$WTYPE_ERROR" ] && { printf '  %s \n' "$WTYPE_ERROR" >&2; exit 1; }
exit 0
)";

// ydotool's "type": "--" ends the options; with YDOTOOL_VANISH it removes itself after typing.
std::string const YDOTOOL = std::string("#!/bin/sh\n") + RECORD + R"(rec "$@"
if [ "$1" = type ] && [ "$2" != -- ]; then case "$2" in -*) echo "unrecognised option $2" >&2; exit 1;; esac; fi
[ -n "$YDOTOOL_VANISH" ] && rm -f "$0"
exit 0
)";

// `which` finds exactly the names listed in NOLU_TOOLS_FOUND.
std::string const WHICH = "#!/bin/sh\ncase \" $NOLU_TOOLS_FOUND \" in *\" $1 \"*) exit 0;; esac\nexit 1\n";

// m_server is declared first, so the X server that holds the clipboard is up before SetUp runs and
// is torn down only after the bin directory and the environment members.
class WaylandInject : public testing::Test {
protected:
    void SetUp() override {
        m_xclip = test::find_program("xclip").value_or("/usr/bin") / "xclip";
        // Whether a tool is found is decided by this `which` and NOLU_TOOLS_FOUND, not by which
        // scripts exist, so a test can report a tool as found that has no script (the "found but
        // cannot start" case).
        write_script(m_bin / "which", WHICH);
        // Only the stand-ins: a real wtype or ydotool on the machine must never be found.
        m_env.set("PATH", m_bin.path().string());
        m_env.set("NOLU_TOOL_LOG", (m_bin / "tools.log").string());
        // With WAYLAND_DISPLAY set, injector_for_desktop picks the Wayland form (see
        // FormIsChosenAtEachUse).
        m_env.set("WAYLAND_DISPLAY", "wayland-0");
    }

    // `found` is the space-separated list that `which` reports. Scripts are only ever added here,
    // never removed, so FailureTable deletes wtype itself before each case.
    void tools(std::string const& found, bool with_wtype, bool with_ydotool) {
        m_env.set("NOLU_TOOLS_FOUND", found);
        if (with_wtype) write_script(m_bin / "wtype", WTYPE);
        if (with_ydotool) write_script(m_bin / "ydotool", YDOTOOL);
    }

    // Every recorded run, as its words.
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> result;
        std::string const log = test::read_file(m_bin / "tools.log");
        std::vector<std::string> words;
        std::string word;
        for (char c : log) {
            // A NUL ends a word. An empty argument gives a NUL alone and is kept as an empty word,
            // which EmptyTextIsTypedAllTheSame relies on.
            if (c == '\0') {
                words.push_back(word);
                word.clear();
            } else if (c == '\n' && word.empty()) {
                result.push_back(words);
                words.clear();
            } else {
                word += c;
            }
        }
        // Words after the last closing newline are not returned.
        return result;
    }

    std::string clipboard_text() const {
        process::Command command;
        command.program = m_xclip.string();
        command.args = { "-selection", "clipboard", "-o" };
        auto text = process::output_text(command);
        return text ? *text : "(none)";
    }

    test::XServer m_server { test::XServer::Options { .width = 640, .height = 480, .window_manager = false } };
    TempDir m_bin;
    ScopedEnv m_env;
    std::filesystem::path m_xclip;
};

using Words = std::vector<std::vector<std::string>>;

TEST_F(WaylandInject, WtypeTypesTextThatStartsWithADashAfterTheOptionEnd) {
    tools("wtype ydotool", true, true);
    auto result = inject_wayland("- 箇条書きの一行目", true, false);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(runs(), (Words { { "wtype", "-s", "100", "--", "- 箇条書きの一行目" } }));
    EXPECT_EQ(clipboard_text(), "- 箇条書きの一行目");  // kept: nothing is restored on Wayland
}

TEST_F(WaylandInject, WtypeEnterAndItsFailureOnlyPrinted) {
    tools("wtype", true, false);
    ASSERT_TRUE(inject_wayland("一", false, true));
    m_env.set("WTYPE_ENTER_ERROR", "no seat");
    testing::internal::CaptureStderr();
    auto result = inject_wayland("二", false, true);
    std::string const printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(printed, "[inject] Enter の送信に失敗（テキストは挿入済み）: no seat\n");
    // Both Enter runs are made, the failing one included, each after its own text run.
    EXPECT_EQ(runs(), (Words { { "wtype", "-s", "100", "--", "一" }, { "wtype", "-s", "100", "-k", "Return" }, { "wtype", "-s", "100", "--", "二" },
                          { "wtype", "-s", "100", "-k", "Return" } }));
}

// With wtype missing, the text goes through `ydotool type --` and Enter is one `key` run with a
// press and a release of the same code.
TEST_F(WaylandInject, YdotoolWhenWtypeIsMissing) {
    tools("ydotool", false, true);
    auto result = inject_wayland("-v を含む文", false, true);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(runs(), (Words { { "ydotool", "type", "--", "-v を含む文" }, { "ydotool", "key", "28:1", "28:0" } }));
}

TEST_F(WaylandInject, EnterToolThatCannotStartIsOnlyPrinted) {
    tools("ydotool", false, true);
    // The script deletes itself after the type run, so the Enter run cannot start. The injection
    // still succeeds, and the start error is only printed.
    m_env.set("YDOTOOL_VANISH", "1");
    testing::internal::CaptureStderr();
    auto result = inject_wayland("文", false, true);
    std::string const printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(printed, "[inject] Enter の送信に失敗（テキストは挿入済み）: No such file or directory\n");
}

TEST_F(WaylandInject, FailureTable) {
    struct Case {
        std::string name;
        std::string found;
        bool with_wtype;
        std::string wtype_error;
        std::string expected;
    };
    Case const cases[] = {
        { "neither tool", "", false, "",
            "Wayland では自動入力に wtype か ydotool が必要です。テキストはクリップボードにコピーしました（手動で貼り付けてください）。" },
        { "found but cannot start", "wtype", false, "", "入力ツールを実行できません: No such file or directory" },
        { "tool fails", "wtype", true, "virtual keyboard protocol not supported",
            "入力ツールが失敗しました: virtual keyboard protocol not supported（テキストはクリップボードにあります）" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A wtype written by an earlier case must not be there for the next one.
        std::filesystem::remove(m_bin / "wtype");
        tools(c.found, c.with_wtype, false);
        m_env.set("WTYPE_ERROR", c.wtype_error);
        auto result = inject_wayland("クリップボードに残る " + c.name, false, true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.expected);
        EXPECT_EQ(clipboard_text(), "クリップボードに残る " + c.name);
    }
    // Only the "tool fails" case starts a script, so the log holds that single wtype run. Its
    // fourth word is "--", which shows that no Enter run followed.
    for (auto const& run : runs()) EXPECT_NE(run.at(3), "-k");  // no Enter after a failure
}

TEST_F(WaylandInject, EmptyTextIsTypedAllTheSame) {
    tools("wtype", true, false);
    ASSERT_TRUE(inject_wayland("", false, false));
    EXPECT_EQ(runs(), (Words { { "wtype", "-s", "100", "--", "" } }));
}

// Without DISPLAY the clipboard cannot open, so the call fails before any tool runs, and the log
// gets no run.
TEST_F(WaylandInject, NoClipboardMeansNoToolRuns) {
    tools("wtype", true, false);
    m_env.unset("DISPLAY");
    auto result = inject_wayland("x", false, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "clipboard: DISPLAY が設定されていません");
    EXPECT_TRUE(runs().empty());
}

TEST_F(WaylandInject, FormIsChosenAtEachUse) {
    EXPECT_NE(dynamic_cast<WaylandInjector*>(injector_for_desktop().get()), nullptr);
    m_env.unset("WAYLAND_DISPLAY");
    m_env.set("XDG_SESSION_TYPE", "x11");
    EXPECT_NE(dynamic_cast<X11Injector*>(injector_for_desktop().get()), nullptr);
    // The session type is chosen again at each call, and the test expects the capitalised
    // "Wayland" to pick the Wayland form as well.
    m_env.set("XDG_SESSION_TYPE", "Wayland");
    EXPECT_NE(dynamic_cast<WaylandInjector*>(injector_for_desktop().get()), nullptr);
}

}
}
