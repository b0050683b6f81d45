#pragma once
// Text helpers shared inside the hotkey module.
#include <string>
#include <string_view>

namespace nolu::hotkey {

// Every occurrence of `from`, found left to right without overlapping, replaced by `to`.
// An empty `from` leaves the text as it is.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}
