#pragma once
// Typing a finished text into the focused window, with the injector the desktop needs now.
#include "core/result.h"

#include <string_view>

namespace nolu::hotkey {

Result<void> type_text(std::string_view text, bool restore_clipboard, bool auto_enter);

}
