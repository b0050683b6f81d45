/*
 * Tells whether the desktop session is Wayland, from WAYLAND_DISPLAY or XDG_SESSION_TYPE, and
 * supplies a fixed warning for that case. is_wayland decides, wayland_warning turns the answer
 * into an optional text, and platform_warning flattens that to "" so a command always has a string
 * to return.
 */
#include "storage/platform.h"

#include "core/env.h"

namespace nolu::storage {
namespace {

constexpr char WAYLAND_WARNING[] = "Wayland セッションで動作しています。Wayland ではアプリが他アプリのキー入力を受け取れないため、ホットキーが反応しない場合があります。X11 セッションでログインし直すと確実に動作します。";

// Lowercases only the ASCII letters of `text`, so `lower` must already be lowercase: "WayLand"
// matches "wayland", but nothing matches "Wayland". Bytes outside A–Z, UTF-8 ones included, are
// compared as they are.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}

bool is_wayland() {
    // WAYLAND_DISPLAY is checked first, so a session type such as "x11" still counts as Wayland
    // while that variable is present.
    if (env::text("WAYLAND_DISPLAY")) return true;
    auto const session = env::text("XDG_SESSION_TYPE");
    return session && equals_ignoring_ascii_case(*session, "wayland");
}

std::optional<std::string> wayland_warning() {
    if (!is_wayland()) return std::nullopt;
    return WAYLAND_WARNING;
}

std::string platform_warning() { return wayland_warning().value_or(""); }

}
