#include "inject.h"

#include "clipboard.h"
#include "injection_guard.h"
#include "keyboard.h"

#include "core/log.h"
#include "core/thread.h"

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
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
// read the text while we still held it, but no longer than LONGEST_WAIT_BEFORE_RESTORE: a
// window that never asks, or one whose read went to a program that took the selection
// over (a clipboard manager), where we cannot see it.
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
    HeldModifiersLifted const lifted(keyboard);
    release_modifiers(keyboard);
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
    HeldModifiersLifted const lifted(*keyboard);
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

// The earlier texts that the latest paste's restore is to put back. The restore runs on a
// thread of its own, so the next paste never waits for it; that paste takes the texts over
// instead (they are still the user's) and the restore gives up. Read and changed only under
// the injection lock; the count of running restores under its own mutex.
struct PendingRestore {
    std::uint64_t paste = 0;  // the paste it belongs to
    std::string pasted;       // that paste's text, which the selections hold now
    std::optional<std::string> clipboard;
    std::optional<std::string> primary;
};

struct Restores {
    std::uint64_t pastes = 0;
    std::optional<PendingRestore> pending;
    std::mutex running_mutex;
    std::condition_variable running_changed;
    int running = 0;
};

Restores& restores() {
    static auto* instance = new Restores;  // never destroyed: a restore thread may outlive main
    return *instance;
}

// A selection's earlier text for this paste: the one a replaced restore still had to put
// back while the selection holds that restore's paste, else what it holds now.
std::optional<std::string> earlier_for(std::optional<PendingRestore> const& replaced,
    std::optional<std::string> PendingRestore::*earlier, std::optional<std::string> current) {
    if (replaced && current == replaced->pasted) return (*replaced).*earlier;
    return current;
}

struct RestoreWait {
    std::optional<ReadMark> mark;  // without one, only the fixed wait
    std::vector<Selection> watched;
    Clock::time_point keys_sent;
    std::uint64_t paste = 0;
};

void wait_and_restore(Clipboard& clipboard, RestoreWait const& wait) {
    std::this_thread::sleep_until(wait.keys_sent + WAIT_BEFORE_RESTORE);
    if (wait.mark) (void)clipboard.wait_for_read(*wait.mark, wait.watched, wait.keys_sent + LONGEST_WAIT_BEFORE_RESTORE);
    auto const lock = lock_injection();
    auto& state = restores();
    if (!state.pending || state.pending->paste != wait.paste) return;  // a later paste took it over
    PendingRestore const pending = std::move(*std::exchange(state.pending, std::nullopt));
    if (pending.clipboard) restore(clipboard, *pending.clipboard, Selection::Clipboard);
    if (pending.primary) restore(clipboard, *pending.primary, Selection::Primary);
}

void start_restore(Clipboard clipboard, RestoreWait wait) {
    auto& state = restores();
    {
        std::lock_guard lock(state.running_mutex);
        ++state.running;
    }
    auto const finished = [&state] {
        {
            std::lock_guard lock(state.running_mutex);
            --state.running;
        }
        state.running_changed.notify_all();
    };
    auto started = spawn_detached("nolu-restore", [clipboard, wait, finished]() mutable {
        wait_and_restore(clipboard, wait);
        finished();
    });
    if (started) return;
    log::warn("[inject] クリップボード復元のスレッドを開始できません: {}", started.error().message);
    finished();
}

}

bool wait_for_restores(std::chrono::milliseconds timeout) {
    auto& state = restores();
    std::unique_lock lock(state.running_mutex);
    return state.running_changed.wait_for(lock, timeout, [&] { return state.running == 0; });
}

Result<void> inject_x11(std::string_view text, bool restore_clipboard, bool auto_enter) {
    auto lock = lock_injection();
    std::future<std::string> window_class = start_class_lookup();

    auto clipboard = Clipboard::open();
    if (!clipboard) return Error { "clipboard: " + clipboard.error().message };
    // A restore still waiting for the last paste gives way to this one.
    auto& state = restores();
    std::optional<PendingRestore> const replaced = std::exchange(state.pending, std::nullopt);
    std::uint64_t const paste = ++state.pastes;
    if (replaced) clipboard->end_waits();
    std::optional<std::string> const earlier =
        earlier_for(replaced, &PendingRestore::clipboard, earlier_text(*clipboard, Selection::Clipboard));
    if (auto set = clipboard->set_text(std::string(text)); !set) return Error { "clipboard set: " + set.error().message };
    std::this_thread::sleep_for(SETTLE_AFTER_SET);

    // Terminals paste PRIMARY on Shift+Insert: it gets the text too, or the user's last
    // selection would be pasted (and, with auto_enter, run).
    bool const is_terminal = is_terminal_class(window_class.get());
    std::optional<std::string> earlier_primary;
    if (is_terminal) {
        earlier_primary = earlier_for(replaced, &PendingRestore::primary, earlier_text(*clipboard, Selection::Primary));
        if (auto set = clipboard->set_text(std::string(text), Selection::Primary); !set)
            return Error { "clipboard set: " + set.error().message };
    } else if (replaced && replaced->primary && earlier_text(*clipboard, Selection::Primary) == replaced->pasted) {
        earlier_primary = replaced->primary;  // a terminal's paste before this one left PRIMARY to put back
    }

    bool const will_restore = restore_clipboard && (earlier || earlier_primary);
    RestoreWait wait;
    wait.paste = paste;
    {
        SyntheticKeys const synthetic;
        {
            auto keyboard = open_keyboard();
            if (!keyboard) return keyboard.error();
            // Only reads after the keystroke are the window's paste; without a mark the
            // restore falls back to the fixed wait.
            if (will_restore)
                if (auto mark = clipboard->mark_reads()) wait.mark = *mark;
            if (auto pasted = paste_keystroke(*keyboard, is_terminal); !pasted) return pasted.error();
        }
        wait.keys_sent = Clock::now();
        if (auto_enter) {
            std::this_thread::sleep_for(WAIT_BEFORE_ENTER);
            press_enter();
        }
    }

    if (will_restore) {
        wait.watched.push_back(Selection::Clipboard);
        if (is_terminal) wait.watched.push_back(Selection::Primary);
        state.pending = PendingRestore { paste, std::string(text), earlier, earlier_primary };
        start_restore(*clipboard, std::move(wait));
    }
    return {};
}

Result<void> X11Injector::inject(std::string_view text, bool restore_clipboard, bool auto_enter) {
    return inject_x11(text, restore_clipboard, auto_enter);
}

}
