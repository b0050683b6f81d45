// Key names of the settings, the names of the start-up line and the X key codes.
#include "hotkey/hotkey.h"

#include <array>
#include <string>

namespace nolu::hotkey {

namespace {

// Every row is scanned by key_label, key_from_x_code and x_code_of. Escape has no row; each of
// those functions tests ESCAPE_X_CODE or NamedKey::Escape before scanning.
struct KeyRow {
    NamedKey key;
    unsigned x_code;          // as the X server numbers keys with the evdev key map
    std::string_view label;   // the key's name in the start-up line
};

// The label for the right Alt key is "AltGr", while the settings also accept "AltRight" and
// "RightAlt" for that key.
constexpr std::array<KeyRow, 21> KEY_ROWS { {
    { NamedKey::AltLeft, 64, "Alt" },
    { NamedKey::AltRight, 108, "AltGr" },
    { NamedKey::ControlLeft, 37, "ControlLeft" },
    { NamedKey::ControlRight, 105, "ControlRight" },
    { NamedKey::ShiftLeft, 50, "ShiftLeft" },
    { NamedKey::ShiftRight, 62, "ShiftRight" },
    { NamedKey::MetaLeft, 133, "MetaLeft" },
    { NamedKey::MetaRight, 134, "MetaRight" },
    { NamedKey::CapsLock, 66, "CapsLock" },
    { NamedKey::F1, 67, "F1" },
    { NamedKey::F2, 68, "F2" },
    { NamedKey::F3, 69, "F3" },
    { NamedKey::F4, 70, "F4" },
    { NamedKey::F5, 71, "F5" },
    { NamedKey::F6, 72, "F6" },
    { NamedKey::F7, 73, "F7" },
    { NamedKey::F8, 74, "F8" },
    { NamedKey::F9, 75, "F9" },
    { NamedKey::F10, 76, "F10" },
    { NamedKey::F11, 95, "F11" },
    { NamedKey::F12, 96, "F12" },
} };

// Escape has a code but no settings name, so no setting can choose it as a hotkey.
constexpr unsigned ESCAPE_X_CODE = 9;

struct NameRow {
    std::string_view name;
    NamedKey key;
};

// Matching is exact and case-sensitive: "altleft" matches no row. Each side-specific modifier has
// two spellings, and right Alt has three.
constexpr std::array<NameRow, 30> SETTING_NAMES { {
    { "AltLeft", NamedKey::AltLeft }, { "LeftAlt", NamedKey::AltLeft },
    { "AltRight", NamedKey::AltRight }, { "RightAlt", NamedKey::AltRight }, { "AltGr", NamedKey::AltRight },
    { "ControlLeft", NamedKey::ControlLeft }, { "LeftControl", NamedKey::ControlLeft },
    { "ControlRight", NamedKey::ControlRight }, { "RightControl", NamedKey::ControlRight },
    { "ShiftLeft", NamedKey::ShiftLeft }, { "LeftShift", NamedKey::ShiftLeft },
    { "ShiftRight", NamedKey::ShiftRight }, { "RightShift", NamedKey::ShiftRight },
    { "MetaLeft", NamedKey::MetaLeft }, { "LeftMeta", NamedKey::MetaLeft },
    { "MetaRight", NamedKey::MetaRight }, { "RightMeta", NamedKey::MetaRight },
    { "CapsLock", NamedKey::CapsLock },
    { "F1", NamedKey::F1 }, { "F2", NamedKey::F2 }, { "F3", NamedKey::F3 }, { "F4", NamedKey::F4 },
    { "F5", NamedKey::F5 }, { "F6", NamedKey::F6 }, { "F7", NamedKey::F7 }, { "F8", NamedKey::F8 },
    { "F9", NamedKey::F9 }, { "F10", NamedKey::F10 }, { "F11", NamedKey::F11 }, { "F12", NamedKey::F12 },
} };

}

// This is a linear scan. A name with no row falls back to NamedKey::AltRight rather than failing.
Key parse_hotkey(std::string_view name) {
    for (auto const& row : SETTING_NAMES)
        if (row.name == name) return Key::named(row.key);
    return Key::named(NamedKey::AltRight);
}

// A key with no row is labelled from its raw code. For example, key_from_x_code(24) matches
// neither Escape nor any row, so its label is "Unknown(24)".
std::string key_label(Key key) {
    if (key.name == NamedKey::Escape) return "Escape";
    for (auto const& row : KEY_ROWS)
        if (row.key == key.name) return std::string(row.label);
    return "Unknown(" + std::to_string(key.x_code) + ")";
}

// This is the inverse of x_code_of for codes in the table. For example, 95 gives F11 and 9 gives
// Escape. Any other code stays an unnamed key carrying its number.
Key key_from_x_code(unsigned x_code) {
    if (x_code == ESCAPE_X_CODE) return Key::named(NamedKey::Escape);
    for (auto const& row : KEY_ROWS)
        if (row.x_code == x_code) return Key::named(row.key);
    return Key::unnamed(x_code);
}

// Only the four left-hand modifiers return true. Their right-hand twins and every other key return
// false.
bool is_injector_key(Key key) {
    switch (key.name) {
    case NamedKey::AltLeft:
    case NamedKey::ControlLeft:
    case NamedKey::ShiftLeft:
    case NamedKey::MetaLeft: return true;
    default: return false;
    }
}

// Returns 0 for a key without a row, such as NamedKey::None. ThreadEffects::is_own_key_event uses
// the key's own x_code in that case instead.
unsigned x_code_of(NamedKey key) {
    if (key == NamedKey::Escape) return ESCAPE_X_CODE;
    for (auto const& row : KEY_ROWS)
        if (row.key == key) return row.x_code;
    return 0;
}

}
