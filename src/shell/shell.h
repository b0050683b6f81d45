#pragma once
// The application shell: the GTK main loop with its task FIFO, web-view windows, the app's own
// URL scheme, the command bridge (src/shell/BRIDGE.md), events, channels and resources.
//
// Threads: functions marked "any thread" may be called from every thread; all others belong to
// the main thread (the thread that calls `run`) and answer an error or do nothing elsewhere.
#include "core/app_handle.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nolu::shell {

using Json = nlohmann::ordered_json;

// ---- Embedded web assets ------------------------------------------------------------------

struct Asset {
    std::string_view path;        // absolute, "/index.html"
    std::string_view compressed;  // the file's bytes, brotli-compressed
    std::size_t plain_size = 0;
};

// Files keyed by path with a constant-time exact lookup (a seeded hash into a slot array with
// no collisions, chosen when the table is made).
class AssetTable {
public:
    AssetTable() = default;
    // A table whose index the build already computed (generated sources).
    AssetTable(std::span<Asset const> entries, std::span<std::uint8_t const> slots, std::uint64_t seed);
    // Computes the index at run time; `storage` keeps the bytes the entries point into alive.
    static AssetTable indexed(std::vector<Asset> entries, std::shared_ptr<void const> storage = {});

    // Looks `path` up exactly; "/" names "/index.html". A query or fragment is not part of the path.
    Asset const* find(std::string_view path) const;
    std::span<Asset const> entries() const { return m_entries; }
    std::uint64_t seed() const { return m_seed; }
    std::span<std::uint8_t const> slots() const { return m_slots; }

private:
    std::span<Asset const> m_entries;
    std::span<std::uint8_t const> m_slots;  // entry index + 1, 0 for an empty slot
    std::uint64_t m_seed = 0;
    std::shared_ptr<void const> m_storage;
};

// The slot hash shared by the table and the generator.
std::uint64_t asset_hash(std::uint64_t seed, std::string_view path);
// Chooses a seed and slots (a power of two at least twice the entry count) without collisions.
std::pair<std::uint64_t, std::vector<std::uint8_t>> build_asset_index(std::span<Asset const> entries);

// Decompresses one asset.
Result<std::string> decode_asset(Asset const& asset);
// The MIME type served for a path, by its extension ("text/javascript" for scripts).
std::string_view mime_type_for(std::string_view path);

// ---- Permissions --------------------------------------------------------------------------

struct PermissionGrant {
    std::vector<std::string> windows;   // window-label patterns ("*" matches any run of characters)
    std::vector<std::string> webviews;  // web-view label patterns
    bool local_pages_only = true;       // only the app's own pages, no remote origin
};

// Shell-command key ("plugin:" + facility + "|" + command) → its grants, in insertion order.
class PermissionTable {
public:
    void add(std::string key, std::vector<PermissionGrant> grants);
    std::vector<PermissionGrant> const* find(std::string_view key) const;
    // True when some grant of `key` names `window`.
    bool allows(std::string_view key, std::string_view window) const;
    std::vector<std::pair<std::string, std::vector<PermissionGrant>>> const& entries() const { return m_entries; }
    std::size_t size() const { return m_entries.size(); }

private:
    std::vector<std::pair<std::string, std::vector<PermissionGrant>>> m_entries;
};

// ---- Windows ------------------------------------------------------------------------------

struct Size {
    int width = 0;
    int height = 0;
};
struct Position {
    int x = 0;
    int y = 0;
};

struct WindowDescriptor {
    std::string label;
    std::string page = "index.html";    // a page of the AssetTable, may carry a "#fragment"
    std::string title;
    Size inner_size { 800, 600 };        // logical pixels
    std::optional<Size> min_inner_size;  // logical pixels
    std::optional<Position> position;    // logical pixels; none: centred on creation
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;  // window and web view
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus = true;  // takes the focus when created
    bool visible = true;
};

struct Monitor {
    std::int32_t x = 0;  // physical pixels, the whole monitor (not the work area)
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
    std::string name;
};

struct PointerPosition {
    double x = 0;  // physical pixels, desktop coordinates
    double y = 0;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed };
    Kind kind;
    bool prevent_close = false;  // set by the handler of CloseRequested to keep the window
};

Result<void> create_window(WindowDescriptor const& descriptor);
bool has_window(std::string_view label);
std::vector<std::string> window_labels();

// Window operations. Any thread: from another thread the operation is posted to the main FIFO
// and the answer is success (a missing window is then silently skipped).
Result<void> show_window(std::string const& label);
Result<void> hide_window(std::string const& label);
Result<void> focus_window(std::string const& label);
Result<void> unminimize_window(std::string const& label);
Result<void> set_always_on_top(std::string const& label, bool on_top);
Result<void> set_outer_position(std::string const& label, Position physical);
// Lets clicks and pointer movement pass through the window (an empty input shape) or not.
Result<void> set_ignore_pointer(std::string const& label, bool ignore);

// Queries (main thread).
Result<bool> is_window_visible(std::string const& label);
Result<Position> outer_position(std::string const& label);  // physical pixels
Result<Size> inner_size(std::string const& label);          // physical pixels
Result<Size> min_inner_size(std::string const& label);      // physical pixels
std::vector<Monitor> available_monitors();
Result<std::optional<Monitor>> primary_monitor();
Result<std::optional<Monitor>> current_monitor(std::string const& label);
Result<std::optional<Monitor>> monitor_from_point(double x, double y);  // physical pixels
Result<PointerPosition> pointer_position();

// ---- Commands -----------------------------------------------------------------------------

// Answers one call exactly once, from any thread. The answer travels through the main FIFO, so
// it never overtakes events emitted before it. Dropping an unanswered responder answers an error.
class Responder {
public:
    Responder() = default;
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    Responder(Responder const&) = delete;
    Responder& operator=(Responder const&) = delete;
    ~Responder();

    void resolve(Json const& value);
    void resolve_json(std::string value_json);  // JSON text
    void reject(std::string message);
    // True until resolve/reject was called (and for a moved-from responder: false).
    bool is_pending() const { return m_target != nullptr; }

    struct Target;

private:
    friend struct ResponderAccess;
    friend class Channel;
    explicit Responder(std::shared_ptr<Target> target) : m_target(std::move(target)) {}
    std::shared_ptr<Target> m_target;
};

struct Invocation {
    std::string command;
    Json args = Json::object();
    std::string window;  // label of the calling window
    Responder responder;
};

// The app's command hook: answers (now or later) and returns true, or returns false for a
// name it doesn't know and leaves the invocation unanswered; the shell then answers its error.
using CommandHandler = std::function<bool(Invocation&)>;
// A shell command ("plugin:…|…") served after the permission check; it must answer.
using ShellCommand = std::function<void(Invocation&)>;

void set_command_handler(CommandHandler handler);
// Adds or replaces a shell command. Callable before `run` or on the main thread.
void register_shell_command(std::string key, ShellCommand command);
// What "plugin:process|restart" calls. Its error text is the call's answer.
void set_restart_hook(std::function<Result<void>()> restart);

// The shell's error texts, also used by callers that answer in the shell's name.
std::string unknown_command_message(std::string_view command);
std::string argument_error_message(std::string_view command, std::string_view key);

// Runs `body` on a worker thread of the shell's task runtime (any thread).
Result<void> spawn_task(std::function<void()> body);
// The same for a move-only body, such as one that owns an Invocation.
template <typename Body>
    requires(std::is_invocable_v<Body&> && !std::is_copy_constructible_v<Body>)
Result<void> spawn_task(Body body) {
    auto shared = std::make_shared<Body>(std::move(body));
    return spawn_task(std::function<void()>([shared] { (*shared)(); }));
}

// ---- Events, channels, resources ----------------------------------------------------------

// The AppHandle of the windows: emit from any thread, never blocking; each window's listeners
// of the event get it through the main FIFO, nobody else.
AppHandle& app_handle();
std::shared_ptr<AppHandle> shared_app_handle();

// A pipe of ordered messages to a page callback, made from a command argument
// ({"__channel__": id}). Any thread. Closing (or dropping) sends the end marker once.
class Channel {
public:
    static Result<Channel> from_argument(Invocation const& invocation, std::string_view key);
    Channel(Channel&&) noexcept = default;
    Channel& operator=(Channel&&) noexcept;
    ~Channel();
    void send(Json const& message);
    void close();
    std::uint64_t id() const;

    struct State;

private:
    explicit Channel(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// Objects a page holds by number (`rid`). Any thread.
struct Resource {
    virtual ~Resource() = default;
};
std::uint32_t add_resource(std::shared_ptr<Resource> resource);
std::shared_ptr<Resource> find_resource(std::uint32_t rid);
bool close_resource(std::uint32_t rid);

// ---- The loop -----------------------------------------------------------------------------

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // row by row from the top
};

struct Config {
    std::string identifier;                  // "com.nolu.app"
    std::vector<WindowDescriptor> windows;   // created when the loop starts
    std::optional<Icon> default_icon;        // for windows without their own
    PermissionTable permissions;
    AssetTable assets;
};

struct RunHooks {
    std::function<Result<void>()> setup;  // once, after the configured windows exist
    std::function<void(std::string const& label, WindowEvent& event)> on_window_event;
};

// Posts `task` to the main FIFO (any thread). Tasks run in posting order; a task posted before
// `run` waits for the loop. Tasks posted after the loop ended are dropped.
void post_to_main(std::function<void()> task);
template <typename Task>
    requires(std::is_invocable_v<Task&> && !std::is_copy_constructible_v<Task>)
void post_to_main(Task task) {
    auto shared = std::make_shared<Task>(std::move(task));
    post_to_main(std::function<void()>([shared] { (*shared)(); }));
}
bool is_main_thread();
// Posts `task` to the main FIFO once `delay` has passed (any thread).
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task);
// True while a compositing manager runs on the default screen, so that a transparent window
// shows what lies beneath it (main thread).
bool is_screen_composited();

// Sets what the web processes inherit and JavaScriptCore reads once at its start. Call first,
// before any thread starts (it changes the environment); a value already set is kept.
void prepare_web_environment();

// Initialises GTK, makes the configured windows, runs `hooks.setup` and then the loop, on the
// calling thread, until `request_exit`. Returns the exit code; a failed setup writes
// "Failed to setup app: …" to standard error and returns 1. Called once per process.
int run(Config config, RunHooks hooks = {});
// Ends the loop with `code` (any thread).
void request_exit(int code);

// Lets a WebDriver session drive the windows when `args` hold "--automation", in builds made
// with NOLU_AUTOMATION; other builds ignore the argument with one line. Call before `run`.
void request_automation(std::vector<std::string> const& args);

// The default window icon of the running shell, if the configuration gave one.
std::optional<Icon> default_window_icon();

}
