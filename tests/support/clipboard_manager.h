#pragma once
// Starts the tests' clipboard-manager stand-in (nolu_clipboard_manager), which takes the
// CLIPBOARD over from every new owner at once, and reads which texts it took. Needs a
// running X server (XServer).
#include "support.h"

#include <string>
#include <vector>

namespace nolu::test {

class ClipboardManager {
public:
    // Returns once the stand-in watches the selection.
    ClipboardManager();
    ClipboardManager(ClipboardManager const&) = delete;
    ClipboardManager& operator=(ClipboardManager const&) = delete;

    // The texts it took over, in order.
    std::vector<std::string> taken() const;

private:
    std::vector<std::string> lines() const;
    TempDir m_dir;
    Service m_service;
};

}
