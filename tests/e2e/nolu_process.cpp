/*
 * Starts the nolu binary as a child in its own process group, with a home-like environment and its
 * output in log files that the tests poll, and on destruction ends it with SIGTERM, judges how it
 * ended and turns a LeakSanitizer report into a test failure. XQuery holds one Xlib connection for
 * looking at windows (titles, mapping, EWMH properties, the keymap) and for driving the window
 * manager through root client messages and XTest. press_x_key sends key events on a connection of
 * its own.
 */
#include "e2e/nolu_process.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace nolu::test {

namespace {

// Time for nolu to end its loop and check its heap at SIGTERM, on a loaded machine.
constexpr auto STOP_GRACE = std::chrono::seconds(30);
// The exit code of a leak report, apart from nolu's own codes.
constexpr int LEAK_EXIT_CODE = 23;

// A build with AddressSanitizer (the tests' own) ends its loop at SIGTERM and exits 0; any other
// build (a benchmark's Release one) takes SIGTERM's default action.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool TERM_ENDS_LOOP = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool TERM_ENDS_LOOP = true;
#else
// Neither GCC's nor Clang's AddressSanitizer marker is defined, so SIGTERM is expected to kill
// nolu by its default action.
constexpr bool TERM_ENDS_LOOP = false;
#endif
#else
constexpr bool TERM_ENDS_LOOP = false;
#endif

// In a sanitizer build only a normal exit with code 0 counts; otherwise only death by signal 15
// counts, so an exit code 0 from a Release build is taken as not ending at SIGTERM.
bool ended_at_term(int status) {
    if (TERM_ENDS_LOOP) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
}

// With NOLU_SOURCE_DIR unset this yields
// "suppressions=./tests/lsan.supp:print_suppressions=0:exitcode=23".
std::string leak_options() {
    char const* source = std::getenv("NOLU_SOURCE_DIR");
    fs::path const suppressions = fs::path(source ? source : ".") / "tests" / "lsan.supp";
    return "suppressions=" + suppressions.string() + ":print_suppressions=0:exitcode=" + std::to_string(LEAK_EXIT_CODE);
}

}

// Without NOLU_BINARY_DIR the binary is looked for as ./nolu, relative to the working directory.
fs::path NoluProcess::binary() {
    char const* dir = std::getenv("NOLU_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "nolu";
}

NoluProcess::NoluProcess(fs::path const& home, std::vector<std::string> const& args,
    std::vector<std::pair<std::string, std::string>> const& env, fs::path const& program) {
    // The XDG folders exist before the fork, so nolu finds every directory its environment names.
    fs::create_directories(home / ".config");
    fs::create_directories(home / ".cache");
    fs::create_directories(home / ".local" / "share");
    fs::create_directories(home / "runtime");
    // Replacing the permissions gives the runtime folder mode 0700 whatever the umask made it, as
    // XDG_RUNTIME_DIR requires.
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // A temporary folder of its own: nolu writes its recording there, and nolus of parallel tests
    // would otherwise share one file in /tmp.
    fs::create_directories(m_logs / "tmp");
    std::vector<std::pair<std::string, std::string>> all {
        { "TMPDIR", (m_logs / "tmp").string() },
        { "HOME", home.string() },
        { "XDG_CONFIG_HOME", (home / ".config").string() },
        { "XDG_CACHE_HOME", (home / ".cache").string() },
        { "XDG_DATA_HOME", (home / ".local" / "share").string() },
        { "XDG_RUNTIME_DIR", (home / "runtime").string() },
        { "NO_AT_BRIDGE", "1" },
        { "GDK_BACKEND", "x11" },
        { "ASAN_OPTIONS", "detect_leaks=1" },
        { "LSAN_OPTIONS", leak_options() },
    };
    // The caller's entries come after the defaults and are applied in order with overwrite, so
    // they win; for example {"TMPDIR", UNSET_ENV} removes the TMPDIR set above.
    all.insert(all.end(), env.begin(), env.end());
    fs::path const out = m_logs / "out.log";
    fs::path const err = m_logs / "err.log";
    // After fork the child only rewires descriptors, edits its environment and execs.
    pid_t const pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // setpgid runs in both child and parent, so the new group exists whichever of them runs first,
    // before the destructor signals it.
    if (pid == 0) {
        ::setpgid(0, 0);
        // stdin is /dev/null; the logs are opened for append, so output from several starts with
        // the same log folder piles up rather than being cut.
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 2);
        for (auto const& [name, value] : all) {
            if (value == UNSET_ENV) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), value.c_str(), 1);
        }
        // execv does no PATH lookup, so argv[0] must be a usable path; if exec fails, _exit(127)
        // leaves without running the test process's exit handlers.
        std::vector<std::string> argv { program.empty() ? binary().string() : program.string() };
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& arg : argv)
            raw.push_back(arg.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    // From here on the destructor and wait_exit use the Service's running() and stop().
    m_service = Service::adopt(pid);
}

NoluProcess::~NoluProcess() {
    // SIGTERM to nolu alone: its web processes end with it, as they do after "quit". Its pid is
    // also its process group's, which its children share.
    pid_t const group = pid();
    // Recorded before the signal, so a nolu that had already exited is not judged on how it met
    // SIGTERM.
    bool const was_running = m_service.running();
    if (was_running) {
        ::kill(group, SIGTERM);
        // Polled every 20 ms for up to STOP_GRACE; stop() afterwards collects the wait status
        // either way.
        wait_until([&] { return !m_service.running(); }, STOP_GRACE, std::chrono::milliseconds(20));
    }
    int const status = m_service.stop();
    ::kill(-group, SIGKILL);  // whatever nolu left behind in its group
    std::string const errors = err();
    // A leak report fails the test even when the exit itself looked normal.
    if (errors.find("LeakSanitizer") != std::string::npos)
        ADD_FAILURE() << "nolu leaked memory:\n" << errors;
    else if (was_running && !ended_at_term(status))
        ADD_FAILURE() << "nolu did not end normally at SIGTERM (wait status " << status << ")\n" << errors;
}

// Each call reads the whole file; before nolu has written anything the result is empty.
std::string NoluProcess::out() const { return fs::exists(m_logs / "out.log") ? read_file(m_logs / "out.log") : ""; }
std::string NoluProcess::err() const { return fs::exists(m_logs / "err.log") ? read_file(m_logs / "err.log") : ""; }

// The text may be anywhere in the whole log, so an earlier line matches too; callers that wait for
// a second occurrence count occurrences instead.
bool NoluProcess::wait_for_out(std::string const& text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout, std::chrono::milliseconds(20));
}

bool NoluProcess::wait_for_err(std::string const& text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout, std::chrono::milliseconds(20));
}

// nullopt both on timeout and when nolu died by a signal; for example exit(3) gives 3.
std::optional<int> NoluProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (!wait_until([&] { return !m_service.running(); }, timeout, std::chrono::milliseconds(20)))
        return std::nullopt;
    int const status = m_service.stop();
    if (!WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

std::vector<std::string> NoluProcess::thread_names() const {
    std::vector<std::string> names;
    for (auto& thread : thread_times(pid())) names.push_back(std::move(thread.name));
    return names;
}

// The handler is process-wide in Xlib and is set before the connection opens; errors such as
// BadWindow for a vanished window are dropped.
XQuery::XQuery() {
    // nolu's windows come and go while we look: a vanished window is not a test failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        throw std::runtime_error("no X display");
}

XQuery::~XQuery() { XCloseDisplay(m_display); }

// Reads at most 1024 32-bit units of _NET_WM_NAME as UTF8_STRING; with format 8, count is the byte
// length. A window that sets only WM_NAME gives nullopt.
std::optional<std::string> XQuery::title_of(Window window) {
    Atom const net_wm_name = XInternAtom(m_display, "_NET_WM_NAME", False);
    Atom const utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
            == Success && data) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    return std::nullopt;
}

// Depth-first search with an explicit stack, starting at the root; the first window whose title
// matches exactly is returned.
std::optional<Window> XQuery::find(std::string const& title) {
    std::vector<Window> pending { DefaultRootWindow(m_display) };
    while (!pending.empty()) {
        Window const window = pending.back();
        pending.pop_back();
        if (auto name = title_of(window); name && *name == title)
            return window;
        Window root, parent;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(m_display, window, &root, &parent, &children, &count) && children) {
            pending.insert(pending.end(), children, children + count);
            XFree(children);
        }
    }
    return std::nullopt;
}

// Polls every 50 ms; on timeout found stays empty.
std::optional<Window> XQuery::wait_for(std::string const& title, std::chrono::milliseconds timeout) {
    std::optional<Window> found;
    wait_until([&] { return (found = find(title)).has_value(); }, timeout, std::chrono::milliseconds(50));
    return found;
}

// IsViewable also needs every ancestor mapped; failed attributes count as not viewable.
bool XQuery::is_viewable(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(m_display, window, &attributes) && attributes.map_state == IsViewable;
}

// The window manager sets WM_STATE; Xlib hands 32-bit properties back as longs, hence the cast,
// and the first one is the state.
bool XQuery::is_iconic(Window window) {
    Atom const wm_state = XInternAtom(m_display, "WM_STATE", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool iconic = false;
    if (XGetWindowProperty(m_display, window, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data)
            == Success && data) {
        iconic = count > 0 && reinterpret_cast<long*>(data)[0] == IconicState;
        XFree(data);
    }
    return iconic;
}

// Translating the origin to the root gives the screen position, frame offset included; width and
// height come from the window itself.
WindowGeometry XQuery::geometry(Window window) {
    XWindowAttributes attributes;
    XGetWindowAttributes(m_display, window, &attributes);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(m_display, window, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
    return { x, y, attributes.width, attributes.height };
}

// nullopt when the window has no normal hints or they carry no PMinSize.
std::optional<std::pair<int, int>> XQuery::min_size(Window window) {
    XSizeHints hints;
    long supplied = 0;
    if (!XGetWMNormalHints(m_display, window, &hints, &supplied) || !(hints.flags & PMinSize))
        return std::nullopt;
    return std::pair { hints.min_width, hints.min_height };
}

// Up to 64 atoms are read and turned into their names.
std::vector<std::string> XQuery::net_wm_state(Window window) {
    std::vector<std::string> names;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, window, XInternAtom(m_display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
            &type, &format, &count, &after, &data) == Success && data) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(m_display, atoms[i]);
            names.emplace_back(name);
            XFree(name);
        }
        XFree(data);
    }
    return names;
}

// EWMH gives left, right, top and bottom, at most four longs; an empty vector means the window
// manager set none.
std::vector<long> XQuery::frame_extents(Window window) {
    std::vector<long> extents;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, window, XInternAtom(m_display, "_NET_FRAME_EXTENTS", False), 0, 4, False,
            XA_CARDINAL, &type, &format, &count, &after, &data) == Success && data) {
        extents.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        XFree(data);
    }
    return extents;
}

// The 32 bytes hold one bit per key code; for 108 that is bit 4 of byte 13. Codes of 256 or more
// give false before any byte is read.
bool XQuery::key_is_down(unsigned code) {
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    return code < 256 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

// 0 when the root has no _NET_ACTIVE_WINDOW or it does not hold exactly one window.
Window XQuery::active_window() {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Window active = 0;
    if (XGetWindowProperty(m_display, DefaultRootWindow(m_display), XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False),
            0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success && data) {
        if (count == 1)
            active = *reinterpret_cast<Window*>(data);
        XFree(data);
    }
    return active;
}

namespace {
// EWMH requests go to the root with both substructure masks so the window manager receives them;
// what l0 and l1 mean depends on the message.
void send_root_message(Display* display, Window window, char const* message, long l0, long l1 = 0) {
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, message, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}
}

// For _NET_CLOSE_WINDOW, l0 is the timestamp and l1 the source, 2 for a pager or direct user
// action.
void XQuery::request_close(Window window) { send_root_message(m_display, window, "_NET_CLOSE_WINDOW", CurrentTime, 2); }

void XQuery::iconify(Window window) {
    XIconifyWindow(m_display, window, DefaultScreen(m_display));
    XFlush(m_display);
}

// For _NET_ACTIVE_WINDOW the order is swapped: l0 is the source, 2, and l1 the timestamp.
void XQuery::activate(Window window) { send_root_message(m_display, window, "_NET_ACTIVE_WINDOW", 2, CurrentTime); }

// Both WM_NAME and _NET_WM_NAME are set, since find reads only the latter; ButtonPressMask lets
// click_reaches see clicks, and the input hint lets the window manager give it focus.
Window XQuery::open_window(std::string const& title) {
    Window window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 10, 10, 300, 200, 0, 0, 0xffffff);
    XStoreName(m_display, window, title.c_str());
    Atom const net_wm_name = XInternAtom(m_display, "_NET_WM_NAME", False);
    XChangeProperty(m_display, window, net_wm_name, XInternAtom(m_display, "UTF8_STRING", False), 8, PropModeReplace,
        reinterpret_cast<unsigned char const*>(title.data()), static_cast<int>(title.size()));
    XSelectInput(m_display, window, ButtonPressMask);
    XWMHints hints {};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(m_display, window, &hints);
    XMapWindow(m_display, window);
    XFlush(m_display);
    return window;
}

// Owning _NET_WM_CM_S<screen> tells clients a compositor runs without compositing anything; the
// owner window lives on this connection, so the claim ends with XQuery.
void XQuery::claim_compositing_manager() {
    Window const owner = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    std::string const selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(m_display));
    XSetSelectionOwner(m_display, XInternAtom(m_display, selection.c_str(), False), owner, CurrentTime);
    XSync(m_display, False);
}

void XQuery::move_resize(Window window, int x, int y, int width, int height) {
    XMoveResizeWindow(m_display, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(m_display);
}

// The first sync makes the server apply earlier requests before the fake click at root
// coordinates; success means a ButtonPress reached this connection within 15 s, so the window must
// have selected ButtonPressMask here, as open_window does.
bool XQuery::click_reaches(Window window, int x, int y) {
    XSync(m_display, False);
    XTestFakeMotionEvent(m_display, DefaultScreen(m_display), x, y, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    XSync(m_display, False);
    XEvent event;
    return wait_until([&] { return XCheckWindowEvent(m_display, window, ButtonPressMask, &event) == True; },
        std::chrono::seconds(15), std::chrono::milliseconds(20));
}

// Returns the root's child under the point, which under a reparenting window manager is the frame,
// or 0 over bare root.
Window XQuery::frame_at(int x, int y) {
    Window child = 0;
    int out_x = 0, out_y = 0;
    XTranslateCoordinates(m_display, DefaultRootWindow(m_display), DefaultRootWindow(m_display), x, y, &out_x, &out_y, &child);
    return child;
}

// 0 when XQueryTree fails, for example for a window that is gone.
Window XQuery::parent_of(Window window) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(m_display, window, &root, &parent, &children, &count) && children)
        XFree(children);
    return parent;
}

// Samples every seventh pixel in both directions and stops at three colours; fewer than three
// counts as unpainted, such as a blank or black box.
bool XQuery::has_painted(Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(m_display, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    XImage* image = XGetImage(m_display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image)
        return false;
    std::set<unsigned long> colours;
    for (int y = 0; y < attributes.height && colours.size() < 3; y += 7)
        for (int x = 0; x < attributes.width && colours.size() < 3; x += 7)
            colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size() >= 3;
}

// A raw key code through XTest on a connection of its own, as a keyboard would send it.
void press_x_key(unsigned code, bool down) {
    // Opening and closing a connection per call keeps these events apart from any XQuery; without
    // a display the key is silently not sent, and XSync makes the server take the event before the
    // close.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

}
