#include "inject.h"

#include "clipboard.h"
#include "injection_guard.h"
#include "keyboard.h"

#include "core/log.h"

#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace nolu::inject {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds SETTLE_AFTER_SET { 30 };
constexpr milliseconds WAIT_BEFORE_ENTER { 120 };
// The restore waits at least this long after the keys, and beyond it until the window has
// read the text or another program has taken every selection we set (the read then goes
// to it), but no longer than LONGEST_WAIT_BEFORE_RESTORE for one that never asks.
constexpr milliseconds WAIT_BEFORE_RESTORE { 140 };
constexpr milliseconds LONGEST_WAIT_BEFORE_RESTORE { 2000 };
constexpr int RESTORE_ATTEMPTS = 10;
constexpr milliseconds RESTORE_BACKOFF_STEP { 60 };

char const* const MODIFIERS[] = { "Alt_L", "Control_L", "Shift_L", "Super_L" };

Result<Keyboard> open_keyboard() {
    auto keyboard = Keyboard::open();
    if (!keyboard) return Error { std::string(KEYBOARD_NAME) + ": " + keyboard.error().message };
    return keyboard;
}

// Whatever the user still holds (the hotkey's Alt, a Control) would change the keystroke.
void release_modifiers(Keyboard& keyboard) {
    for (char const* modifier : MODIFIERS) (void)keyboard.key(modifier, KeyDirection::Release);
}

Result<void> paste_keystroke(Keyboard& keyboard, bool is_terminal) {
    std::string const modifier = is_terminal ? "Shift_L" : "Control_L";
    std::string const key = is_terminal ? "Insert" : "v";
    if (auto pressed = keyboard.key(modifier, KeyDirection::Press); !pressed) return pressed;
    if (auto clicked = keyboard.key(key, KeyDirection::Click); !clicked) return clicked;
    return keyboard.key(modifier, KeyDirection::Release);
}

void press_enter() {
    auto keyboard = open_keyboard();
    if (!keyboard) {
        log::warn("[inject] Enter の送信に失敗（テキストは挿入済み）: {}", keyboard.error().message);
        return;
    }
    release_modifiers(*keyboard);
    if (auto clicked = keyboard->key("Return", KeyDirection::Click); !clicked)
        log::warn("[inject] Enter の送信に失敗（テキストは挿入済み）: {}", clicked.error().message);
}

void restore(Clipboard& clipboard, std::string const& earlier, Selection selection) {
    std::string last_error;
    for (int attempt = 1; attempt <= RESTORE_ATTEMPTS; ++attempt) {
        auto restored = clipboard.set_text(earlier, selection);
        if (restored) return;
        last_error = restored.error().message;
        std::this_thread::sleep_for(RESTORE_BACKOFF_STEP * attempt);
    }
    if (selection == Selection::Primary)
        log::warn("[inject] 選択テキストの復元に失敗しました（内容は挿入テキストのまま）: {}", last_error);
    else
        log::warn("[inject] クリップボードの復元に失敗しました（内容は挿入テキストのまま）: {}", last_error);
}

// What a selection held before we took it; nothing when it held no text.
std::optional<std::string> earlier_text(Clipboard& clipboard, Selection selection) {
    if (auto read = clipboard.read_text(selection)) return std::move(*read);
    return std::nullopt;
}

// The lookup runs outside programs (tens of milliseconds); it overlaps the settle pause and
// the modifier releases, since only the paste keystroke depends on it.
std::future<std::string> start_class_lookup() {
    try {
        return std::async(std::launch::async, [] { return active_window_class(); });
    } catch (std::system_error const&) {
        std::promise<std::string> done;
        done.set_value(active_window_class());
        return done.get_future();
    }
}

}

Result<void> inject_x11(std::string_view text, bool restore_clipboard, bool auto_enter) {
    auto const lock = lock_injection();
    std::future<std::string> window_class = start_class_lookup();

    auto clipboard = Clipboard::open();
    if (!clipboard) return Error { "clipboard: " + clipboard.error().message };
    std::optional<std::string> const earlier = earlier_text(*clipboard, Selection::Clipboard);
    if (auto set = clipboard->set_text(std::string(text)); !set) return Error { "clipboard set: " + set.error().message };
    std::this_thread::sleep_for(SETTLE_AFTER_SET);

    // Terminals paste PRIMARY on Shift+Insert: it gets the text too, or the user's last
    // selection would be pasted (and, with auto_enter, run).
    bool const is_terminal = is_terminal_class(window_class.get());
    std::optional<std::string> earlier_primary;
    if (is_terminal) {
        earlier_primary = earlier_text(*clipboard, Selection::Primary);
        if (auto set = clipboard->set_text(std::string(text), Selection::Primary); !set)
            return Error { "clipboard set: " + set.error().message };
    }

    bool const will_restore = restore_clipboard && (earlier || earlier_primary);
    std::optional<ReadMark> read_mark;
    {
        SyntheticKeys const synthetic;
        {
            auto keyboard = open_keyboard();
            if (!keyboard) return keyboard.error();
            release_modifiers(*keyboard);
            // Only reads after the keystroke are the window's paste; without a mark the
            // restore falls back to the fixed wait.
            if (will_restore)
                if (auto mark = clipboard->mark_reads()) read_mark = *mark;
            if (auto pasted = paste_keystroke(*keyboard, is_terminal); !pasted) return pasted.error();
        }
        if (auto_enter) {
            std::this_thread::sleep_for(WAIT_BEFORE_ENTER);
            press_enter();
        }
    }

    if (restore_clipboard) {
        auto const keys_sent = Clock::now();
        std::this_thread::sleep_for(WAIT_BEFORE_RESTORE);
        if (read_mark) {
            std::vector<Selection> watched { Selection::Clipboard };
            if (is_terminal) watched.push_back(Selection::Primary);
            (void)clipboard->wait_for_read(*read_mark, watched, keys_sent + LONGEST_WAIT_BEFORE_RESTORE);
        }
        if (earlier) restore(*clipboard, *earlier, Selection::Clipboard);
        if (earlier_primary) restore(*clipboard, *earlier_primary, Selection::Primary);
    }
    return {};
}

Result<void> X11Injector::inject(std::string_view text, bool restore_clipboard, bool auto_enter) {
    return inject_x11(text, restore_clipboard, auto_enter);
}

}
