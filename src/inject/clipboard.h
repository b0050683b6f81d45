#pragma once
// The X11 CLIPBOARD and PRIMARY selections, inside the inject module only.
//
// One process-wide selection owner ("nolu-clipboard" thread, its own X connection and a
// hidden window) answers TARGETS, UTF8_STRING and STRING for either selection, with INCR
// for large texts, and gives a selection up when another program takes it. A text that
// was set stays available to other programs after the handle is gone, for as long as the
// program runs.
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace nolu::inject {

class SelectionOwner;

// CLIPBOARD is what Control+V pastes; PRIMARY (the last selected text) is what most
// terminals paste on Shift+Insert.
enum class Selection { Clipboard, Primary };

// A point in the order in which the X server passes selection requests on to us.
struct ReadMark {
    std::uint64_t id = 0;
};

class Clipboard {
public:
    // Connects to the display named by DISPLAY (starting the owner on first use).
    [[nodiscard]] static Result<Clipboard> open();

    // The selection's text; an error when it is empty, holds no text or cannot be read.
    // While we own the selection, our own text is returned without a round through X.
    [[nodiscard]] Result<std::string> read_text(Selection selection = Selection::Clipboard);
    // Makes us the selection's owner with `text`; returns once the server names us.
    [[nodiscard]] Result<void> set_text(std::string text, Selection selection = Selection::Clipboard);

    // Marks the present moment: a request that the server passes on after this returns comes
    // after the mark, one that it passed on before (a clipboard manager's copy when we took
    // the selection) does not. One mark at a time; the injection lock sees to that.
    [[nodiscard]] Result<ReadMark> mark_reads();
    // Waits until a requestor has been handed our text of one of `watched` after `mark` while
    // we still own that selection. Once another program (a clipboard manager) has taken a
    // selection over, the window's read goes to it unseen: only `deadline` ends the wait
    // then. False when `deadline` came first, or when a newer mark or end_waits ended it.
    bool wait_for_read(ReadMark mark, std::span<Selection const> watched, std::chrono::steady_clock::time_point deadline);
    // Ends every wait on an earlier mark.
    void end_waits();

private:
    explicit Clipboard(std::shared_ptr<SelectionOwner> owner) : m_owner(std::move(owner)) {}
    std::shared_ptr<SelectionOwner> m_owner;
};

}
