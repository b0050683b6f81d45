// The selection owner's read marks, on a real X server with xclip as the other program.
#include "inject/clipboard.h"
#include "support/support.h"

#include "core/process.h"

#include <gtest/gtest.h>

namespace nolu::inject {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr Selection CLIPBOARD_ONLY[] = { Selection::Clipboard };

std::string xclip_read(std::string const& target) {
    process::Command command;
    command.program = "xclip";
    command.args = { "-selection", "clipboard", "-t", target, "-o" };
    auto const outcome = process::run(command);
    if (!outcome.finished || !outcome.finished->success()) return "(xclip failed)";
    return outcome.finished->output;
}

TEST(ClipboardReads, OnlyATextReadAfterTheMarkCounts) {
    test::XServer server;
    auto clipboard = Clipboard::open();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    ASSERT_TRUE(clipboard->set_text("口述"));
    EXPECT_EQ(xclip_read("UTF8_STRING"), "口述");  // as a clipboard manager copies a new owner's text

    auto const mark = clipboard->mark_reads();
    ASSERT_TRUE(mark) << mark.error().message;
    EXPECT_FALSE(clipboard->wait_for_read(*mark, CLIPBOARD_ONLY, Clock::now() + milliseconds(300)));
    EXPECT_NE(xclip_read("TARGETS"), "(xclip failed)");  // asking what we offer reads nothing
    EXPECT_FALSE(clipboard->wait_for_read(*mark, CLIPBOARD_ONLY, Clock::now() + milliseconds(300)));

    EXPECT_EQ(xclip_read("UTF8_STRING"), "口述");
    EXPECT_TRUE(clipboard->wait_for_read(*mark, CLIPBOARD_ONLY, Clock::now() + std::chrono::seconds(10)));
}

std::string xclip_primary() {
    process::Command command;
    command.program = "xclip";
    command.args = { "-selection", "primary", "-o" };
    auto const outcome = process::run(command);
    return outcome.finished && outcome.finished->success() ? outcome.finished->output : "(xclip failed)";
}

// A program that took a selection over (a clipboard manager) answers the window's read there,
// where we cannot see it, and a read of ours just before may have been its copy: only reads
// of a selection we still hold end the wait. A newer mark or end_waits ends it too.
TEST(ClipboardReads, OnlyAReadOfASelectionStillOursEndsTheWait) {
    test::XServer server;
    auto clipboard = Clipboard::open();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    ASSERT_TRUE(clipboard->set_text("口述"));
    ASSERT_TRUE(clipboard->set_text("口述", Selection::Primary));
    auto const mark = clipboard->mark_reads();
    ASSERT_TRUE(mark) << mark.error().message;

    EXPECT_EQ(xclip_read("UTF8_STRING"), "口述");  // as a manager copies it before taking it over
    process::Command take;  // xclip stays behind as the CLIPBOARD owner
    take.program = "xclip";
    take.args = { "-selection", "clipboard", "-i" };
    take.input = process::Input::Pipe;
    take.input_bytes = "よそのテキスト";
    take.output = process::Output::Discard;
    take.error_output = process::Output::Discard;
    ASSERT_TRUE(process::run(take).finished);
    ASSERT_TRUE(test::wait_until([] { return xclip_read("UTF8_STRING") == "よそのテキスト"; }));

    Selection const both[] = { Selection::Clipboard, Selection::Primary };
    EXPECT_FALSE(clipboard->wait_for_read(*mark, CLIPBOARD_ONLY, Clock::now() + milliseconds(300)));
    EXPECT_FALSE(clipboard->wait_for_read(*mark, both, Clock::now() + milliseconds(300)));
    EXPECT_EQ(xclip_primary(), "口述");  // a terminal reads PRIMARY, which is still ours
    EXPECT_TRUE(clipboard->wait_for_read(*mark, both, Clock::now() + std::chrono::seconds(10)));

    clipboard->end_waits();
    auto const started = Clock::now();
    EXPECT_FALSE(clipboard->wait_for_read(*mark, both, Clock::now() + std::chrono::seconds(10)));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

}
}
