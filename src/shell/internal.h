#pragma once
// Shared inside the shell only: the main-thread state and the helpers between its files.
#include "shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nolu::shell {

inline constexpr char const SCHEME[] = "nolu";
inline constexpr char const PAGE_ORIGIN[] = "nolu://localhost";

struct Listener {
    std::string event;
    std::int64_t handler = 0;
};

// One web-view window. The GtkWindow is a toplevel owned by GTK; the view is packed into it.
struct WindowRecord {
    std::string label;
    GtkWidget* window = nullptr;    // borrowed: GTK's toplevel list owns it
    WebKitWebView* view = nullptr;  // borrowed: the window owns it
    bool ignores_pointer = false;
    std::optional<Size> min_inner_size;
    // Bumped at every committed load, so answers and events meant for an earlier page are dropped.
    std::uint64_t page_generation = 0;
    std::map<std::int64_t, Listener> listeners;  // listener id → listener
    std::int64_t next_listener_id = 1;
    std::string allowed_once_uri;  // test hook: one navigation the lock lets through
    // Events of a frequent kind waiting for the end of the current run of tasks, oldest first;
    // any other message to the page flushes them before itself.
    std::vector<std::string> held_events;
};

struct ShellState {
    Config config;
    RunHooks hooks;
    CommandHandler command_handler;
    std::map<std::string, ShellCommand, std::less<>> shell_commands;
    std::function<Result<void>()> restart;
    std::vector<std::unique_ptr<WindowRecord>> windows;
    WebKitWebContext* web_context = nullptr;  // borrowed: the default context
    std::atomic<std::thread::id> main_thread {};
    std::atomic<std::uint64_t> refused_calls { 0 };
    std::atomic<std::uint64_t> refused_navigations { 0 };
};

ShellState& state();
WindowRecord* find_window(std::string_view label);

// The page address of a descriptor's page ("index.html#hud" → "nolu://localhost/index.html#hud").
std::string page_uri(std::string_view page);
// True for the app's own pages (and, in development builds, the dev server's).
bool is_own_uri(char const* uri);

// The JSON text with every escaped half of a surrogate pair ("\ud83d" alone) turned into
// "\ufffd"; nothing when the text holds none.
std::optional<std::string> replace_lone_surrogates(std::string_view json_text);

// What one message from a page asks for. A message without a usable id gets no answer
// (there is nothing to answer to); every other one is a call or a refusal with its text.
struct PageCall {
    enum class Outcome { Ignore, Refuse, Call };
    Outcome outcome = Outcome::Ignore;
    std::int64_t id = 0;
    std::string command;
    Json args = Json::object();
    std::string refusal;
};
PageCall decode_page_message(std::string_view message_json);

// Hands one bridge message (JSON text) to the page of `window` if it still shows page
// `generation`. Main thread.
void deliver_to_page(WindowRecord& window, std::string const& message_json);
// Sends the held events to the page in one call.
void flush_held_events(WindowRecord& window);
// The same for every window; the main FIFO calls it after each run of tasks.
void flush_all_held_events();
// Puts `task` in the main FIFO without waking the main thread: it runs with the next task
// posted, or after `wait` at the latest (any thread).
void post_to_main_deferred(std::function<void()> task, std::chrono::milliseconds wait);
void deliver_to_page(std::string const& label, std::uint64_t generation, std::string const& message_json);

// Wiring done once in `run`.
void register_scheme(WebKitWebContext* context);
void install_builtin_commands();
void attach_bridge(WindowRecord& window, WebKitUserContentManager* manager);
// The page's alert, confirm and prompt shown with the program's own title.
void handle_script_dialogs(WebKitWebView* view);
void follow_desktop_color_scheme();
// Automation (automation.cpp): on only in builds with NOLU_AUTOMATION and when requested.
bool automation_enabled();
void setup_automation(WebKitWebContext* context);
void start_task_queue();
void stop_task_queue();
void destroy_all_windows();
// GL (software_gl.cpp): true when the machine's only GL is Mesa's software renderer, or there is
// none; there the views draw without GL compositing, which costs far less CPU. Asked once.
bool only_software_gl();
// Whether a view draws with GL compositing. With only llvmpipe, compositing at the display rate
// keeps several cores busy for a pulsing dot, and drawing without it redraws just what changed.
// A transparent view composites all the same: drawn without it, each frame goes over what the
// last one left (WebKitGTK 2.50), so what the page stops drawing stays on screen.
bool draws_with_gl_compositing(bool transparent);
bool has_extension(char const* extensions, std::string_view name);
// A device of EGL_EXT_device_query whose extensions name a DRM node and not Mesa's software one.
bool is_hardware_device(char const* device_extensions);

struct ResponderAccess {
    static Responder make(std::string command, std::string window, std::uint64_t generation, std::int64_t call_id);
};

}
