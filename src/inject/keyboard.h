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

private:
    struct State;
    explicit Keyboard(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}
