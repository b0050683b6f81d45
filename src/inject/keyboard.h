#pragma once
// Synthetic key events through libxdo (XTEST), inside the inject module only.
#include "core/result.h"

#include <memory>
#include <string>
#include <vector>

namespace nolu::inject {

// The short name that heads an error of opening the facility ("xdo: ...").
inline constexpr char const KEYBOARD_NAME[] = "xdo";

enum class KeyDirection { Press, Release, Click };

// One libxdo handle on the display named by DISPLAY, 12 ms between key events. Closing it
// releases every key it pressed and did not release.
class Keyboard {
public:
    [[nodiscard]] static Result<Keyboard> open();
    Keyboard(Keyboard&&) noexcept;
    Keyboard& operator=(Keyboard&&) noexcept;
    ~Keyboard();

    // `keysym` is an X keysym name ("Control_L", "v", "Return").
    [[nodiscard]] Result<void> key(std::string const& keysym, KeyDirection direction);

    // Releases every modifier key the server has down now (Caps Lock aside) and returns their
    // key codes; press_again puts them back down. Each event is announced first
    // (expect_own_key_event). Neither counts as this handle's own presses.
    std::vector<unsigned> lift_held_modifiers();
    void press_again(std::vector<unsigned> const& x_codes);

private:
    void raw_key(unsigned x_code, bool press);
    struct State;
    explicit Keyboard(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// The modifiers the user holds, lifted for this object's life, as xdotool's
// --clearmodifiers does: a held hotkey would turn Control+V into Control+Alt+V, which
// windows ignore.
class HeldModifiersLifted {
public:
    explicit HeldModifiersLifted(Keyboard& keyboard) : m_keyboard(keyboard), m_lifted(keyboard.lift_held_modifiers()) {}
    ~HeldModifiersLifted() { m_keyboard.press_again(m_lifted); }
    HeldModifiersLifted(HeldModifiersLifted const&) = delete;
    HeldModifiersLifted& operator=(HeldModifiersLifted const&) = delete;

private:
    Keyboard& m_keyboard;
    std::vector<unsigned> m_lifted;
};

}
