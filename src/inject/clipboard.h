#pragma once
// The X11 CLIPBOARD, inside the inject module only.
//
// One process-wide selection owner ("nolu-clipboard" thread, its own X connection and a
// hidden window) answers TARGETS, UTF8_STRING and STRING, with INCR for large texts, and
// gives the selection up when another program takes it. A text that was set stays
// available to other programs after the handle is gone, for as long as the program runs.
#include "core/result.h"

#include <memory>
#include <string>

namespace nolu::inject {

class SelectionOwner;

class Clipboard {
public:
    // Connects to the display named by DISPLAY (starting the owner on first use).
    [[nodiscard]] static Result<Clipboard> open();

    // The clipboard's text; an error when it is empty, holds no text or cannot be read.
    // While we own the selection, our own text is returned without a round through X.
    [[nodiscard]] Result<std::string> read_text();
    // Makes us the owner with `text`.
    [[nodiscard]] Result<void> set_text(std::string text);

private:
    explicit Clipboard(std::shared_ptr<SelectionOwner> owner) : m_owner(std::move(owner)) {}
    std::shared_ptr<SelectionOwner> m_owner;
};

}
