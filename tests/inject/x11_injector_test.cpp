// inject_x11 on a real X server (Xvfb + openbox) into the tests' own target window; the
// clipboard is read and set from outside with xclip, as another program would.
#include "inject/inject.h"
#include "support/clipboard_manager.h"
#include "support/target_window.h"

#include "core/process.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace nolu::inject {
namespace {

using test::TargetWindow;
using test::XServer;

// The raw bytes xclip prints.
std::string xclip_output(std::vector<std::string> args) {
    process::Command command;
    command.program = "xclip";
    command.args = std::move(args);
    auto const outcome = process::run(command);
    if (!outcome.finished || !outcome.finished->success()) return "(xclip failed)";
    return outcome.finished->output;
}

std::string clipboard_text() { return xclip_output({ "-selection", "clipboard", "-o" }); }
std::string primary_text() { return xclip_output({ "-selection", "primary", "-o" }); }

// As a user's selection: xclip owns PRIMARY until another program takes it.
void set_primary(std::string const& text) {
    process::Command command;
    command.program = "xclip";
    command.args = { "-selection", "primary", "-i" };
    command.input = process::Input::Pipe;
    command.input_bytes = text;
    command.output = process::Output::Discard;
    command.error_output = process::Output::Discard;
    auto const outcome = process::run(command);
    ASSERT_TRUE(outcome.finished && outcome.finished->success());
    ASSERT_TRUE(test::wait_until([&] { return primary_text() == text; }));
}

// xclip stays behind as the owner until another program takes the selection. Its first
// process ends before the one it leaves behind owns the selection, so wait until the
// selection serves these bytes: else a later owner would be overtaken by this one.
void set_clipboard(std::string const& bytes, std::string const& type = "UTF8_STRING") {
    process::Command command;
    command.program = "xclip";
    command.args = { "-selection", "clipboard", "-t", type, "-i" };
    command.input = process::Input::Pipe;
    command.input_bytes = bytes;
    command.output = process::Output::Discard;
    command.error_output = process::Output::Discard;
    auto const outcome = process::run(command);
    ASSERT_TRUE(outcome.finished && outcome.finished->success());
    ASSERT_TRUE(test::wait_until([&] { return xclip_output({ "-selection", "clipboard", "-t", type, "-o" }) == bytes; }));
}

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(X11Inject, TextArrivesThroughControlV) {
    XServer server;
    TargetWindow window;
    auto result = inject_x11("こんにちは、世界。改行も\nそのまま", false, false);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(window.wait_for_pastes(1));
    auto const pastes = window.pastes();
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_EQ(pastes[0].keys, "ctrl+v");
    EXPECT_EQ(pastes[0].text, "こんにちは、世界。改行も\nそのまま");
    // Without a restore the text stays on the clipboard after the call.
    EXPECT_EQ(clipboard_text(), "こんにちは、世界。改行も\nそのまま");
}

TEST(X11Inject, TerminalClassesGetShiftInsert) {
    XServer server;
    struct Case { std::string class_name; std::string keys; };
    Case const cases[] = { { "XTerm", "shift+insert" }, { "Steam", "shift+insert" }, { "Gnome-terminal", "shift+insert" },
        { "NoluTarget", "ctrl+v" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.class_name);
        // Instance and class alike: xdotool gives the class, xprop (the fallback) the instance.
        TargetWindow window({ .instance = c.class_name, .class_name = c.class_name });
        ASSERT_EQ(active_window_class(), c.class_name);
        auto result = inject_x11("端末", false, false);
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_TRUE(window.wait_for_pastes(1));
        EXPECT_EQ(window.pastes()[0].keys, c.keys);
        EXPECT_EQ(window.pastes()[0].text, "端末");
    }
}

TEST(X11Inject, RestorePutsTheEarlierTextBack) {
    XServer server;
    TargetWindow window;
    set_clipboard("ユーザーのクリップボード");
    auto result = inject_x11("口述したテキスト", true, false);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(window.wait_for_pastes(1));
    EXPECT_EQ(window.pastes()[0].text, "口述したテキスト");
    ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));
    EXPECT_EQ(clipboard_text(), "ユーザーのクリップボード");
}

TEST(X11Inject, RestoreWaitsUntilASlowWindowHasReadTheText) {
    XServer server;
    set_clipboard("ユーザーのクリップボード");
    for (auto const read_delay : { std::chrono::milliseconds(500), std::chrono::milliseconds(1500) }) {
        SCOPED_TRACE(read_delay.count());
        TargetWindow window({ .read_delay = read_delay });
        auto result = inject_x11("遅い窓への口述", true, false);
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_TRUE(window.wait_for_pastes(1));
        EXPECT_EQ(window.pastes()[0].text, "遅い窓への口述");
        ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));
        EXPECT_EQ(clipboard_text(), "ユーザーのクリップボード");
    }
}

TEST(X11Inject, RestoreComesAfterTheLongestWaitWhenNoWindowReads) {
    XServer server;  // no window: the keystroke reaches nobody who pastes
    set_clipboard("ユーザーのクリップボード");
    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE(inject_x11("誰も読まない", true, false));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));  // back after the keys
    ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(clipboard_text(), "ユーザーのクリップボード");
    EXPECT_GE(took, std::chrono::milliseconds(2000));  // reading the earlier text is no paste
    EXPECT_LT(took, std::chrono::seconds(10));
}

// The restore after a window that reads late. We see the window's read while we hold the
// selection and restore right after it (about 0.3 s is usual past the read); a clipboard
// manager takes the text over at once, the read goes to it unseen, and only the longest
// wait (2 s after the keys) may end the wait.
TEST(X11Inject, TheRestoreNeverComesBeforeALateWindowHasReadAlsoWithAClipboardManager) {
    for (bool const with_manager : { false, true }) {
        SCOPED_TRACE(with_manager ? "clipboard manager" : "ordinary window");
        XServer server;
        std::optional<test::ClipboardManager> manager;
        if (with_manager) manager.emplace();
        TargetWindow window({ .read_delay = std::chrono::milliseconds(500) });
        set_clipboard("ユーザーのクリップボード");
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE(i);
            std::string const text = "口述" + std::to_string(i);
            auto result = inject_x11(text, true, false);
            auto const returned = std::chrono::steady_clock::now();
            ASSERT_TRUE(result) << result.error().message;
            ASSERT_TRUE(window.wait_for_pastes(i));
            EXPECT_EQ(window.pastes().back().text, text);
            ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));
            auto const restored_after = std::chrono::steady_clock::now() - returned;
            EXPECT_EQ(clipboard_text(), "ユーザーのクリップボード");
            auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(restored_after).count();
            if (manager) {
                EXPECT_GE(restored_after, std::chrono::milliseconds(1800)) << ms << " ms";
                auto const taken = manager->taken();
                EXPECT_NE(std::find(taken.begin(), taken.end(), text), taken.end());  // it did take the text over
            } else {
                EXPECT_LT(restored_after, std::chrono::milliseconds(1500)) << ms << " ms";
            }
        }
    }
}

// A program that takes the selection once the wait has begun: the window's read goes to it.
TEST(X11Inject, AProgramTakingTheTextOverDuringTheWaitDoesNotBringTheRestoreForward) {
    XServer server;
    TargetWindow window({ .read_delay = std::chrono::milliseconds(1000) });
    set_clipboard("ユーザーのクリップボード");
    ASSERT_TRUE(inject_x11("口述したテキスト", true, false));
    set_clipboard("口述したテキスト");  // as a manager copies it, after the keys
    ASSERT_TRUE(window.wait_for_pastes(1));
    EXPECT_EQ(window.pastes()[0].text, "口述したテキスト");
    ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));
    EXPECT_EQ(clipboard_text(), "ユーザーのクリップボード");
}

// The next paste does not wait for the restore of the one before, which a clipboard manager
// holds up to the longest wait; it takes the earlier text over, and that comes back after it.
TEST(X11Inject, ASecondPasteRightAfterIsNotHeldUpByTheFirstsRestore) {
    XServer server;
    test::ClipboardManager manager;
    TargetWindow window({ .read_delay = std::chrono::milliseconds(200) });
    set_clipboard("ユーザーのクリップボード");
    ASSERT_TRUE(inject_x11("一つ目", true, false));
    ASSERT_TRUE(window.wait_for_pastes(1));
    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE(inject_x11("二つ目", true, false));
    auto const took = std::chrono::steady_clock::now() - started;
    // The first restore would hold it until 2 s after the first keys, well over a second more.
    EXPECT_LT(took, std::chrono::milliseconds(1200))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_TRUE(window.wait_for_pastes(2));
    EXPECT_EQ(window.pastes()[0].text, "一つ目");
    EXPECT_EQ(window.pastes()[1].text, "二つ目");
    ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));
    EXPECT_EQ(clipboard_text(), "ユーザーのクリップボード");
}

TEST(X11Inject, TextCopiedElsewhereAfterAnInjectionIsTheOneRestored) {
    XServer server;
    TargetWindow window;
    ASSERT_TRUE(inject_x11("一回目", false, false));
    set_clipboard("あとでコピーした文");  // we lose the selection here
    ASSERT_TRUE(inject_x11("二回目", true, false));
    ASSERT_TRUE(window.wait_for_pastes(2));
    EXPECT_EQ(window.pastes()[1].text, "二回目");
    ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));
    EXPECT_EQ(clipboard_text(), "あとでコピーした文");
}

TEST(X11Inject, ImageOnTheClipboardIsNotTakenForTextAndTheTextStays) {
    XServer server;
    TargetWindow window;
    std::string const png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    set_clipboard(png, "image/png");
    auto result = inject_x11("画像の上に", true, false);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(window.wait_for_pastes(1));
    EXPECT_EQ(window.pastes()[0].text, "画像の上に");
    ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));  // nothing to put back
    EXPECT_EQ(clipboard_text(), "画像の上に");
}

// A real xterm, which pastes PRIMARY on Shift+Insert, running a command that writes what it
// reads to a file. The user's stale selection must never be what arrives.
class Xterm {
public:
    Xterm() {
        test::fs::path const ready = m_dir / "ready";
        std::string const script = "stty -icanon -echo && : > '" + ready.string() + "' && exec cat > '"
            + (m_dir / "typed").string() + "'";
        m_service = test::Service::start({ "xterm", "-u8", "-e", "/bin/sh", "-c", script }, { { "LC_ALL", "C.UTF-8" } },
            m_dir / "xterm.log");
        // openbox does not always focus a window that maps while it is starting: ask for it.
        process::Command activate;
        activate.program = "xdotool";
        activate.args = { "search", "--class", "xterm", "windowactivate" };
        activate.output = process::Output::Discard;
        activate.error_output = process::Output::Discard;
        ready_ = test::wait_until([&] {
            if (!test::fs::exists(ready)) return false;
            if (is_terminal_class(active_window_class())) return true;
            (void)process::run(activate);
            return false;
        }, std::chrono::seconds(30), std::chrono::milliseconds(50));
    }
    bool ready() const { return ready_; }
    // What the command has read once `size` bytes have come (or everything after the wait).
    std::string typed(std::size_t size) const {
        test::wait_until([&] { return typed_now().size() >= size; });
        return typed_now();
    }

private:
    std::string typed_now() const {
        std::error_code ignored;
        return test::fs::exists(m_dir / "typed", ignored) ? test::read_file(m_dir / "typed") : "";
    }
    test::TempDir m_dir;
    test::Service m_service;
    bool ready_ = false;
};

TEST(X11Inject, TerminalGetsTheDictatedTextNotTheStaleSelection) {
    XServer server;
    struct Case {
        char const* name;
        bool restore;
        bool manager;
        std::string primary_after;
        std::string clipboard_after;
    };
    std::string const dictated = "口述したテキスト";
    Case const cases[] = {
        { "restore", true, false, "古い選択 rm -rf", "ユーザーのクリップボード" },
        { "no restore", false, false, dictated, dictated },
        // The manager takes CLIPBOARD over; the terminal reads PRIMARY, which we still hold.
        { "restore, with a clipboard manager", true, true, "古い選択 rm -rf", "ユーザーのクリップボード" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<test::ClipboardManager> manager;
        if (c.manager) manager.emplace();
        set_clipboard("ユーザーのクリップボード");
        set_primary("古い選択 rm -rf");
        Xterm xterm;
        ASSERT_TRUE(xterm.ready());
        auto result = inject_x11(dictated, c.restore, false);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(xterm.typed(dictated.size()), dictated);
        ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));
        EXPECT_EQ(primary_text(), c.primary_after);
        EXPECT_EQ(clipboard_text(), c.clipboard_after);
    }
}

TEST(X11Inject, EnterFollowsOnlyWithAutoEnter) {
    XServer server;
    TargetWindow window;
    ASSERT_TRUE(inject_x11("改行なし", false, false));
    ASSERT_TRUE(inject_x11("改行あり", false, true));
    ASSERT_TRUE(test::wait_until([&] { return window.return_keys() >= 1; }));
    ASSERT_TRUE(window.wait_for_pastes(2));
    EXPECT_EQ(window.return_keys(), 1u);
    auto const lines = window.lines();
    EXPECT_EQ(lines.back(), "key Return");  // after the second paste
}

TEST(X11Inject, EmptyTextIsPastedAllTheSame) {
    XServer server;
    TargetWindow window;
    ASSERT_TRUE(inject_x11("", false, false));
    ASSERT_TRUE(window.wait_for_pastes(1));
    EXPECT_EQ(window.pastes()[0].keys, "ctrl+v");
    EXPECT_EQ(window.pastes()[0].text, "");
}

TEST(X11Inject, LargeTextGoesThroughIncrementalTransfer) {
    XServer server;
    TargetWindow window;
    std::string const text = repeat("大きなテキスト。", 40000);  // about 960 KB
    ASSERT_TRUE(inject_x11(text, false, false));
    ASSERT_TRUE(window.wait_for_pastes(1, std::chrono::seconds(20)));
    EXPECT_EQ(window.pastes()[0].keys, "ctrl+v");
    EXPECT_TRUE(window.pastes()[0].text == text) << window.pastes()[0].text.size() << " bytes arrived";
    EXPECT_TRUE(clipboard_text() == text);
    // STRING (Latin-1) for older programs: what does not fit becomes "?".
    EXPECT_EQ(xclip_output({ "-selection", "clipboard", "-t", "STRING", "-o" }).substr(0, 8), "????????");
}

TEST(X11Inject, LargeEarlierTextIsReadAndRestoredWhole) {
    XServer server;
    TargetWindow window;
    std::string const earlier = repeat("元の長い内容。", 50000);  // about 1 MB, sent by xclip in INCR chunks
    set_clipboard(earlier);
    ASSERT_TRUE(inject_x11("短い", true, false));
    ASSERT_TRUE(window.wait_for_pastes(1));
    EXPECT_EQ(window.pastes()[0].text, "短い");
    ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));
    EXPECT_TRUE(clipboard_text() == earlier);
}

TEST(X11Inject, LatinOneOnlyOwnerIsReadAsText) {
    XServer server;
    TargetWindow window;
    set_clipboard("caf\xe9", "STRING");
    ASSERT_TRUE(test::wait_until([] { return xclip_output({ "-selection", "clipboard", "-t", "STRING", "-o" }) == "caf\xe9"; }));
    ASSERT_TRUE(inject_x11("x", true, false));
    ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));
    EXPECT_EQ(clipboard_text(), "caf\xc3\xa9");  // restored through UTF8_STRING now
}

TEST(X11Inject, TwoInjectionsAtOnceBothArriveWholeAndTheUsersClipboardSurvives) {
    XServer server;
    TargetWindow window;
    set_clipboard("ユーザーの元の内容");
    std::string const first = repeat("一", 300), second = repeat("二", 300);
    std::optional<Result<void>> first_result, second_result;
    std::thread one([&] { first_result = inject_x11(first, true, false); });
    std::thread two([&] { second_result = inject_x11(second, true, false); });
    one.join();
    two.join();
    ASSERT_TRUE(*first_result);
    ASSERT_TRUE(*second_result);
    ASSERT_TRUE(window.wait_for_pastes(2));
    std::vector<std::string> texts;
    for (auto const& paste : window.pastes()) texts.push_back(paste.text);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string> { first, second }));
    ASSERT_TRUE(wait_for_restores(std::chrono::seconds(10)));
    EXPECT_EQ(clipboard_text(), "ユーザーの元の内容");
}

TEST(X11Inject, OwnKeyEventsAreMarkedWhileSentAndForAShortGrace) {
    XServer server;
    TargetWindow window;
    EXPECT_FALSE(is_injecting());
    std::atomic<bool> seen { false }, done { false };
    std::thread watcher([&] {
        while (!done) {
            if (is_injecting()) seen = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(inject_x11("印", false, false));
    bool const right_after = is_injecting();
    done = true;
    watcher.join();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(right_after);
    EXPECT_TRUE(test::wait_until([] { return !is_injecting(); }, INJECT_GRACE * 4));
}

// A key the user holds, pressed through XTest on a connection of the test's own.
class HeldKey {
public:
    explicit HeldKey(unsigned x_code) : m_display(XOpenDisplay(nullptr)), m_code(x_code) {
        if (!m_display) return;
        XTestFakeKeyEvent(m_display, m_code, True, CurrentTime);
        XSync(m_display, False);
    }
    ~HeldKey() {
        if (!m_display) return;
        XTestFakeKeyEvent(m_display, m_code, False, CurrentTime);
        XCloseDisplay(m_display);
    }
    HeldKey(HeldKey const&) = delete;
    HeldKey& operator=(HeldKey const&) = delete;
    bool is_down() const {
        char keys[32] = {};
        XQueryKeymap(m_display, keys);
        return keys[m_code / 8] & (1 << (m_code % 8));
    }

private:
    Display* m_display;
    unsigned m_code;
};

// The hotkey still held while a text is typed: the window gets the plain keys (it ignores
// Control+Alt+V), the key is down again afterwards, and the key handler is told of each lift
// and press, in order, once.
TEST(X11Inject, AHeldKeyIsLiftedForThePasteAndTheEnterAndPressedAgain) {
    XServer server;
    TargetWindow window;
    constexpr unsigned RIGHT_ALT = 108;
    HeldKey held(RIGHT_ALT);
    ASSERT_TRUE(held.is_down());
    ASSERT_TRUE(inject_x11("押したまま", false, true));
    EXPECT_TRUE(held.is_down());
    for (bool const press : { false, true, false, true }) EXPECT_TRUE(take_own_key_event(RIGHT_ALT, press)) << press;
    EXPECT_FALSE(take_own_key_event(RIGHT_ALT, false));  // the user's own release is the user's
    ASSERT_TRUE(window.wait_for_pastes(1));
    EXPECT_EQ(window.pastes()[0].keys, "ctrl+v");
    EXPECT_EQ(window.pastes()[0].text, "押したまま");
    EXPECT_TRUE(test::wait_until([&] { return window.return_keys() == 1; }));
}

TEST(X11Inject, NoDisplayIsAClipboardError) {
    test::ScopedEnv env;
    env.unset("DISPLAY");
    auto result = inject_x11("x", true, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "clipboard: DISPLAY が設定されていません");
}

}
}
