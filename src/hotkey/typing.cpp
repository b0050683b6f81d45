#include "hotkey/typing.h"

#include "inject/inject.h"

namespace nolu::hotkey {

Result<void> type_text(std::string_view text, bool restore_clipboard, bool auto_enter) {
    // Asked at each use: the session type is read from the environment every time.
    return inject::injector_for_desktop()->inject(text, restore_clipboard, auto_enter);
}

}
