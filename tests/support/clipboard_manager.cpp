// A clipboard-manager stand-in for the tests, as desktops run them: each time another
// program becomes the CLIPBOARD owner, it reads the new text (UTF8_STRING) at once and takes
// the selection over, answering TARGETS and UTF8_STRING itself from then on. It appends one
// line to the log file:
//   ready                once it watches the selection
//   took <text>          each time it took the selection over; "\" and line feeds escaped
// Texts sent in INCR chunks are not taken over.
// Usage: nolu_clipboard_manager --log FILE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "line_log.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <poll.h>
#include <string>

namespace {

// Opened in main before any event is handled; every log_line call writes through it.
std::FILE* g_log = nullptr;

void log_line(std::string const& line) { nolu::test::line_log::append(g_log, line); }

using nolu::test::line_log::escape;

// Holds the connection, one window, the interned atoms and the last text taken over. The window
// serves both as the place where converted text arrives (under `property`) and as the CLIPBOARD
// owner after a takeover.
struct Manager {
    Display* display;
    Window window;
    Atom clipboard, targets, utf8, incr, property;
    std::string text;

    std::deque<XEvent> held;  // what came while a text was read, handled afterwards

    // Asks the current owner to convert CLIPBOARD to UTF8_STRING into `property` on our window,
    // then waits up to five seconds for our own SelectionNotify. Other events that arrive
    // meanwhile are queued in `held` instead of dropped, including SelectionRequests for the text
    // we still own, so main handles them afterwards. Returns nothing on refusal, on timeout, or
    // when take_property rejects the data.
    std::optional<std::string> read_owner_text() {
        XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
        XFlush(display);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != SelectionNotify || event.xselection.requestor != window) {
                    held.push_back(event);
                    continue;
                }
                if (event.xselection.property == None) return std::nullopt;
                return take_property();
            }
            // With nothing pending, this waits on the connection's socket for at most 100 ms, so
            // the deadline is checked again even if no event ever comes.
            pollfd fd { ConnectionNumber(display), POLLIN, 0 };
            poll(&fd, 1, 100);
        }
        return std::nullopt;
    }

    std::optional<std::string> take_property() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* bytes = nullptr;
        // The length argument counts 4-byte units, so up to 4 MiB are read. Passing True deletes
        // the property on reading, which leaves it empty for the next conversion.
        if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                &after, &bytes) != Success)
            return std::nullopt;
        std::optional<std::string> data;
        // An INCR type means the owner sends the text in chunks, which is not followed here. Only
        // 8-bit data becomes text, so such a copy is not taken over.
        if (type != incr && format == 8 && bytes) data = std::string(reinterpret_cast<char*>(bytes), count);
        XFree(bytes);
        return data;
    }

    void on_new_owner(XFixesSelectionNotifyEvent const& event) {
        // A None owner means the selection was cleared. Our own window as owner is the notice of
        // our own takeover, which must not start another read.
        if (event.owner == None || event.owner == window) return;
        auto read = read_owner_text();
        if (!read) return;
        text = std::move(*read);
        // With the owner's own time: when it has set the selection again since, this loses.
        XSetSelectionOwner(display, clipboard, window, event.selection_timestamp);
        // The log line is written only if the ownership stuck, so taken() never lists a text whose
        // takeover lost to a newer owner.
        if (XGetSelectionOwner(display, clipboard) == window) log_line("took " + escape(text));
    }

    void answer(XSelectionRequestEvent const& request) {
        // A requestor that names no property gets the answer under the target's own name.
        Atom const target_property = request.property == None ? request.target : request.property;
        bool answered = true;
        if (request.target == targets) {
            Atom const offered[] = { targets, utf8 };
            XChangeProperty(display, request.requestor, target_property, XA_ATOM, 32, PropModeReplace,
                reinterpret_cast<unsigned char const*>(offered), 2);
        } else if (request.target == utf8) {
            XChangeProperty(display, request.requestor, target_property, utf8, 8, PropModeReplace,
                reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
        } else {
            answered = false;
        }
        // None tells the requestor the target was refused; every target other than TARGETS and
        // UTF8_STRING ends here.
        notify(request, answered ? target_property : None);
    }

    void notify(XSelectionRequestEvent const& request, Atom property_set) {
        XEvent reply {};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = property_set;
        reply.xselection.time = request.time;
        XSendEvent(display, request.requestor, False, NoEventMask, &reply);
        XFlush(display);
    }
};

int ignore_x_error(Display*, XErrorEvent*) { return 0; }  // a requestor that went away

}

int main(int argc, char** argv) {
    std::string log_path;
    // Arguments are read in pairs, so a lone trailing "--log" is ignored and leads to the usage
    // error.
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--log") log_path = argv[i + 1];
    if (log_path.empty()) {
        std::fputs("usage: nolu_clipboard_manager --log FILE\n", stderr);
        return 2;
    }
    g_log = std::fopen(log_path.c_str(), "a");
    if (!g_log) return 1;
    Display* display = XOpenDisplay(nullptr);
    int event_base = 0, error_base = 0;
    // Logged rather than printed, so the helper waiting for "ready" can show this line in its
    // exception.
    if (!display || !XFixesQueryExtension(display, &event_base, &error_base)) {
        log_line("error no display with XFIXES");
        return 1;
    }
    // Without this handler, an X error such as a write to a vanished requestor's window would end
    // the process under Xlib's default handler.
    XSetErrorHandler(ignore_x_error);
    Window const window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Manager manager { display, window, XInternAtom(display, "CLIPBOARD", False), XInternAtom(display, "TARGETS", False),
        XInternAtom(display, "UTF8_STRING", False), XInternAtom(display, "INCR", False),
        XInternAtom(display, "NOLU_MANAGER_COPY", False), {}, {} };
    XFixesSelectSelectionInput(display, window, manager.clipboard, XFixesSetSelectionOwnerNotifyMask);
    // The round trip makes sure the server has the selection-input request before "ready" is
    // logged, so no ownership change after that line is missed.
    XSync(display, False);
    log_line("ready");
    while (true) {
        XEvent event;
        // Events queued during a read come first, in arrival order, before new ones from the
        // server.
        if (!manager.held.empty()) {
            event = manager.held.front();
            manager.held.pop_front();
        } else {
            XNextEvent(display, &event);
        }
        if (event.type == event_base + XFixesSelectionNotify)
            manager.on_new_owner(reinterpret_cast<XFixesSelectionNotifyEvent const&>(event));
        else if (event.type == SelectionRequest)
            manager.answer(event.xselectionrequest);
    }
}
