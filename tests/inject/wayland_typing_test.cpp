// inject_wayland with the real wtype on a real compositor: headless sway with Xwayland (the
// clipboard), typing into foot, which writes every character it receives to a file.
#include "inject/inject.h"
#include "support/wayland_session.h"

#include "core/process.h"

#include <gtest/gtest.h>

namespace nolu::inject {
namespace {

using test::TypingTarget;
using test::WaylandSession;

// The clipboard of the compositor's Xwayland, where the injector puts the text.
std::string x_clipboard() {
    process::Command command;
    command.program = "xclip";
    command.args = { "-selection", "clipboard", "-o" };
    auto text = process::output_text(command);
    return text ? *text : "(none)";
}

TEST(WaylandTyping, EveryCharacterAndEnterArriveInEachDictation) {
    WaylandSession session;
    TypingTarget target(session);
    struct Case {
        std::string text;
        bool auto_enter;
    };
    // Each wtype run starts with a fresh keymap, so every first character is the one at risk.
    Case const cases[] = {
        { "hello wayland", true },
        { "日本語の文章です", true },
        { " leading space", true },
        { "a", true },
        { "絵文字 😀 と 👍🏽", true },
        { "🎉", true },
        { "- 箇条書きの一行目", true },
        { "--version", true },
        { "音声入力のテスト。句読点、括弧（かっこ）も", true },
        { "カタカナとひらがな", true },
        { "中文测试", true },
        { "한국어 문장", true },
        { "Привет, мир", true },
        { "Émile à Zürich", true },
        { "quotes \"double\" 'single' `back`", true },
        { "symbols !@#$%^&*()_+[]{}|\\:;<>,./~?", true },
        { "1234567890", true },
        { "UPPER lower MiXeD", true },
        { "ends with a space ", true },
        { "ｆｕｌｌｗｉｄｔｈ　全角", true },
        { "前半", false },  // no Enter: the next text goes on the same line
        { "後半", true },
        { "x", false },
        { "y", true },
    };
    std::string expected;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const result = inject_wayland(c.text, true, c.auto_enter);
        ASSERT_TRUE(result) << result.error().message;
        expected += c.text + (c.auto_enter ? "\n" : "");
        ASSERT_TRUE(target.wait_for(expected)) << "typed:\n" << target.typed();
    }
    EXPECT_EQ(x_clipboard(), "y");  // the last text stays: nothing is restored on Wayland
}

}
}
