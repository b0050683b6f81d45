// A small X11 window for the tests to type into. On Ctrl+V or Shift+Insert it reads the
// CLIPBOARD as UTF8_STRING (INCR included) and appends one line to the log file:
//   window <id>              once the window exists
//   focus                    each time it gets the keyboard focus
//   paste <keys> <text>      keys: ctrl+v or shift+insert; "\" and line feeds escaped
//   paste-failed <keys> <why>
//   key Return
// Only the plain keys count: Control+Alt+V is no paste, Alt+Return no Return.
// With --read-delay, a slow window: it reads the CLIPBOARD only that many milliseconds after
// the paste keystroke.
// Usage: nolu_target_window --log FILE [--instance NAME] [--class NAME] [--read-delay MS]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "line_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>

namespace {

struct Options {
    std::string log_path;
    std::string instance = "nolu-target";
    std::string class_name = "NoluTarget";
    std::chrono::milliseconds read_delay { 0 };
};

std::FILE* g_log = nullptr;

void log_line(std::string const& line) { nolu::test::line_log::append(g_log, line); }

using nolu::test::line_log::escape;

class Reader {
public:
    Reader(Display* display, Window window) : m_display(display), m_window(window) {
        m_clipboard = XInternAtom(display, "CLIPBOARD", False);
        m_utf8 = XInternAtom(display, "UTF8_STRING", False);
        m_incr = XInternAtom(display, "INCR", False);
        m_property = XInternAtom(display, "NOLU_TARGET_PASTE", False);
    }

    // Events that arrive while a paste is read are kept here and handled afterwards.
    std::deque<XEvent> held;

    std::optional<std::string> read(Time time, std::string& why) {
        XConvertSelection(m_display, m_clipboard, m_utf8, m_property, m_window, time);
        XEvent event;
        if (!wait_for([&](XEvent const& e) { return e.type == SelectionNotify; }, event)) {
            why = "no SelectionNotify";
            return std::nullopt;
        }
        if (event.xselection.property == None) {
            why = "refused";
            return std::nullopt;
        }
        Atom type = None;
        std::string data = take_property(type);
        if (type != m_incr) return data;
        std::string text;
        while (true) {
            if (!wait_for([&](XEvent const& e) {
                    return e.type == PropertyNotify && e.xproperty.atom == m_property && e.xproperty.state == PropertyNewValue;
                }, event)) {
                why = "INCR stalled";
                return std::nullopt;
            }
            std::string chunk = take_property(type);
            if (chunk.empty()) return text;
            text += chunk;
        }
    }

private:
    template <typename Match> bool wait_for(Match match, XEvent& out) {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // generous: tests run under load
        while (true) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (match(event)) {
                    out = event;
                    return true;
                }
                if (event.type != PropertyNotify) held.push_back(event);
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd { ConnectionNumber(m_display), POLLIN, 0 };
            poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    std::string take_property(Atom& type) {
        std::string data;
        long offset = 0;
        while (true) {
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* bytes = nullptr;
            if (XGetWindowProperty(m_display, m_window, m_property, offset, 1 << 20, False, AnyPropertyType, &type,
                    &format, &count, &after, &bytes) != Success)
                break;
            std::size_t const unit = format == 32 ? sizeof(long) : format / 8;
            if (bytes) data.append(reinterpret_cast<char*>(bytes), count * unit);
            XFree(bytes);
            offset += static_cast<long>(count * (format / 8) / 4);
            if (after == 0) break;
        }
        XDeleteProperty(m_display, m_window, m_property);
        XFlush(m_display);
        return data;
    }

    Display* m_display;
    Window m_window;
    Atom m_clipboard, m_utf8, m_incr, m_property;
};

// A focus request that races the window manager may fail with BadMatch; that is no reason to exit.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

void request_focus(Display* display, Window window) {
    XEvent message {};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = 2;  // from a pager: honoured without a user timestamp
    message.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XFlush(display);
}

void handle_key(Reader& reader, XKeyEvent& key, std::chrono::milliseconds read_delay) {
    KeySym const sym = XLookupKeysym(&key, 0);
    char const* keys = nullptr;
    // As editors do, a key with another modifier held too (Control+Alt+V) is no paste.
    unsigned const held = key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    if ((sym == XK_v || sym == XK_V) && held == ControlMask) keys = "ctrl+v";
    else if (sym == XK_Insert && held == ShiftMask) keys = "shift+insert";
    else if (sym == XK_Return && held == 0) {
        log_line("key Return");
        return;
    }
    if (!keys) return;
    std::this_thread::sleep_for(read_delay);
    std::string why;
    if (auto text = reader.read(key.time, why)) log_line(std::string("paste ") + keys + " " + escape(*text));
    else log_line(std::string("paste-failed ") + keys + " " + why);
}

}

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const name = argv[i];
        if (name == "--log") options.log_path = argv[i + 1];
        else if (name == "--instance") options.instance = argv[i + 1];
        else if (name == "--class") options.class_name = argv[i + 1];
        else if (name == "--read-delay") options.read_delay = std::chrono::milliseconds(std::atol(argv[i + 1]));
    }
    if (options.log_path.empty()) {
        std::fputs("usage: nolu_target_window --log FILE [--instance NAME] [--class NAME] [--read-delay MS]\n", stderr);
        return 2;
    }
    g_log = std::fopen(options.log_path.c_str(), "a");
    if (!g_log) return 1;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        log_line("error no display");
        return 1;
    }
    XSetErrorHandler(ignore_x_error);
    int const screen = DefaultScreen(display);
    Window const window = XCreateSimpleWindow(display, RootWindow(display, screen), 100, 100, 400, 200, 1,
        BlackPixel(display, screen), WhitePixel(display, screen));
    XSelectInput(display, window, KeyPressMask | FocusChangeMask | PropertyChangeMask | StructureNotifyMask);
    XClassHint hint;
    hint.res_name = options.instance.data();
    hint.res_class = options.class_name.data();
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, "nolu target");
    XWMHints wm_hints {};
    wm_hints.flags = InputHint;
    wm_hints.input = True;
    XSetWMHints(display, window, &wm_hints);
    XMapRaised(display, window);
    XFlush(display);
    char id[32];
    std::snprintf(id, sizeof id, "window %lu", window);
    log_line(id);

    Reader reader(display, window);
    // Until the window has the focus, ask again every 100 ms: a map request made while the
    // window manager still starts up can be lost, and a new window is not always focused.
    bool focused = false;
    bool mapped = false;
    while (true) {
        if (!focused && reader.held.empty() && XPending(display) == 0) {
            pollfd fd { ConnectionNumber(display), POLLIN, 0 };
            if (poll(&fd, 1, 100) == 0) {
                if (mapped) {
                    request_focus(display, window);
                } else {
                    XMapRaised(display, window);
                    XFlush(display);
                }
                continue;
            }
        }
        XEvent event;
        if (!reader.held.empty()) {
            event = reader.held.front();
            reader.held.pop_front();
        } else {
            XNextEvent(display, &event);
        }
        if (event.type == FocusIn) {
            focused = true;
            log_line("focus");
        } else if (event.type == FocusOut) {
            focused = false;
        } else if (event.type == KeyPress) {
            handle_key(reader, event.xkey, options.read_delay);
        } else if (event.type == MapNotify) {
            mapped = true;
            request_focus(display, window);
        }
    }
}
