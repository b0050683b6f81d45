#include "keyboard.h"

#include "injection_guard.h"

#include "core/env.h"
#include "core/unique_fd.h"

extern "C" {
#include <xdo.h>
}
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <unistd.h>

namespace nolu::inject {
namespace {

constexpr useconds_t KEY_DELAY_MICROSECONDS = 12000;

using XdoHandle = std::unique_ptr<xdo_t, ReleaseWith<xdo_free>>;

}

struct Keyboard::State {
    XdoHandle xdo;
    std::vector<std::string> held;  // pressed here and not yet released
};

Keyboard::Keyboard(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Keyboard::Keyboard(Keyboard&&) noexcept = default;
Keyboard& Keyboard::operator=(Keyboard&&) noexcept = default;

Keyboard::~Keyboard() {
    if (!m_state || !m_state->xdo) return;
    for (auto it = m_state->held.rbegin(); it != m_state->held.rend(); ++it)
        xdo_send_keysequence_window_up(m_state->xdo.get(), CURRENTWINDOW, it->c_str(), KEY_DELAY_MICROSECONDS);
}

Result<Keyboard> Keyboard::open() {
    auto const display = env::text("DISPLAY");
    if (!display || display->empty()) return Error { "DISPLAY が設定されていません" };
    XdoHandle xdo(xdo_new(display->c_str()));
    if (!xdo) return Error { "X ディスプレイ「" + *display + "」に接続できません" };
    return Keyboard(std::make_unique<State>(State { std::move(xdo), {} }));
}

Result<void> Keyboard::key(std::string const& keysym, KeyDirection direction) {
    xdo_t const* const xdo = m_state->xdo.get();
    auto& held = m_state->held;
    switch (direction) {
    case KeyDirection::Press:
        if (xdo_send_keysequence_window_down(xdo, CURRENTWINDOW, keysym.c_str(), KEY_DELAY_MICROSECONDS) != 0)
            return Error { "キー " + keysym + " を押せません" };
        held.push_back(keysym);
        return {};
    case KeyDirection::Release:
        if (xdo_send_keysequence_window_up(xdo, CURRENTWINDOW, keysym.c_str(), KEY_DELAY_MICROSECONDS) != 0)
            return Error { "キー " + keysym + " を離せません" };
        if (auto const found = std::find(held.begin(), held.end(), keysym); found != held.end()) held.erase(found);
        return {};
    case KeyDirection::Click:
        if (xdo_send_keysequence_window(xdo, CURRENTWINDOW, keysym.c_str(), KEY_DELAY_MICROSECONDS) != 0)
            return Error { "キー " + keysym + " を送れません" };
        return {};
    }
    return {};
}

std::vector<unsigned> Keyboard::lift_held_modifiers() {
    Display* const display = m_state->xdo->xdpy;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    std::unique_ptr<XModifierKeymap, ReleaseWith<XFreeModifiermap>> map(XGetModifierMapping(display));
    std::vector<unsigned> lifted;
    if (!map) return lifted;
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (modifier == LockMapIndex) continue;  // a toggle, not a held key
        for (int k = 0; k < map->max_keypermod; ++k) {
            unsigned const code = map->modifiermap[modifier * map->max_keypermod + k];
            bool const down = code != 0 && (keys[code / 8] & (1 << (code % 8)));
            if (down && std::find(lifted.begin(), lifted.end(), code) == lifted.end()) lifted.push_back(code);
        }
    }
    for (unsigned code : lifted) raw_key(code, false);
    return lifted;
}

void Keyboard::press_again(std::vector<unsigned> const& x_codes) {
    for (auto it = x_codes.rbegin(); it != x_codes.rend(); ++it) raw_key(*it, true);
}

void Keyboard::raw_key(unsigned x_code, bool press) {
    Display* const display = m_state->xdo->xdpy;
    expect_own_key_event(x_code, press);
    XTestFakeKeyEvent(display, x_code, press ? True : False, CurrentTime);
    XSync(display, False);
    ::usleep(KEY_DELAY_MICROSECONDS);
}

}
