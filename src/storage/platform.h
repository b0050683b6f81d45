#pragma once
// Whether the session is a Wayland one, and the warning shown then.
#include <optional>
#include <string>

namespace nolu::storage {

// WAYLAND_DISPLAY set (even to ""), or XDG_SESSION_TYPE "wayland" in any ASCII case.
bool is_wayland();
// The warning text when is_wayland() holds, else nothing.
std::optional<std::string> wayland_warning();
// The answer of the `platform_warning` command: the warning, or "".
std::string platform_warning();

}
