// One running instance per session: the first start owns a bus name, later starts call it.
#include "facilities.h"

#include "core/log.h"
#include "core/thread.h"

#include <gio/gio.h>

#include <cctype>
#include <mutex>
#include <system_error>
#include <thread>

namespace nolu::shell {

namespace {

// Both the owner's registered object and a later start's ExecuteCallback call use this interface
// name, so the two must agree.
constexpr char const* INTERFACE_NAME = "org.SingleInstance.DBus";
constexpr char const* INTROSPECTION = R"(<node>
  <interface name="org.SingleInstance.DBus">
    <method name="ExecuteCallback">
      <arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/>
    </method>
  </interface>
</node>)";
// Limits every synchronous bus call here: RequestName, ReleaseName and the handover call.
constexpr int CALL_TIMEOUT_MS = 10000;
// The D-Bus RequestName flag and reply codes for the names given. DO_NOT_QUEUE makes a taken name
// answer at once instead of queueing this start.
constexpr guint32 NAME_FLAG_DO_NOT_QUEUE = 4;
constexpr guint32 NAME_REPLY_PRIMARY_OWNER = 1;
constexpr guint32 NAME_REPLY_ALREADY_OWNER = 4;

// Example: "com.nolu-app" with '.' gives "com.nolu_app", and with '/' gives "com/nolu_app"; any
// character besides letters, digits and '_' becomes '_'.
std::string sanitized_parts(std::string_view identifier, char separator) {
    std::string out;
    for (char c : identifier) {
        if (c == '.')
            out += separator;
        else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_')
            out += c;
        else
            out += '_';
    }
    return out;
}

// A null GError still yields a readable message.
std::string error_text(GError* error) {
    return error ? std::string(error->message) : std::string("不明なエラー");
}

}

// Shared by the main thread (release, reclaim, destruction) and the instance thread (method
// calls); the mutex guards connection and owns_name.
struct SingleInstance::Impl {
    // The private context receives the registered object's method calls; `loop` runs it on
    // `thread`.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    std::string bus_name;
    Callback callback;
    std::thread thread;
    // Held by close, give_up_name and take_name_back; handle_method_call does not take it.
    std::mutex mutex;
    bool owns_name = false;

    // Order matters. close() first stops new calls and drops the name, then the loop is quit and
    // joined, and only then are loop and context freed.
    ~Impl() {
        close();
        if (loop && thread.joinable()) {
            // An idle source on the loop's own context quits it even before it has started running.
            GSource* quit = g_idle_source_new();
            // A lambda without captures converts to a plain GSourceFunc; `loop` comes in as the
            // data pointer.
            g_source_set_callback(quit, [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            }, loop, nullptr);
            g_source_attach(quit, context);
            g_source_unref(quit);
        }
        // Joining comes before the unrefs so the thread never runs a freed loop.
        if (thread.joinable())
            thread.join();
        if (loop)
            g_main_loop_unref(loop);
        if (context)
            g_main_context_unref(context);
    }

    // Safe to call twice: once the connection is null the call returns at once.
    void close() {
        std::lock_guard lock(mutex);
        if (!connection)
            return;
        // owns_name is cleared under the lock, so a later reclaim reports the missing connection.
        owns_name = false;
        if (registration)
            g_dbus_connection_unregister_object(connection, registration);
        // Closing the private connection drops the name at once; the bus tells the next start.
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        connection = nullptr;
    }

    void give_up_name();
    Result<void> take_name_back();
};

namespace {

void handle_method_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
    // Runs on the instance thread, because the object was registered while impl->context was
    // thread-default.
    auto* impl = static_cast<SingleInstance::Impl*>(user_data);
    // Any other method gets a D-Bus UnknownMethod error naming it.
    if (g_strcmp0(method, "ExecuteCallback") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    std::vector<std::string> args;
    GVariantIter* iter = nullptr;
    char const* cwd = nullptr;
    // cwd is borrowed from `parameters` and copied into `directory` before use; the iterator is
    // owned and freed below.
    g_variant_get(parameters, "(as&s)", &iter, &cwd);
    char const* arg = nullptr;
    while (g_variant_iter_next(iter, "&s", &arg))
        args.emplace_back(arg);
    g_variant_iter_free(iter);
    std::string const directory = cwd ? cwd : "";
    // The reply goes out before the callback runs, so the start that called does not wait for it.
    // Callback exceptions are logged and never reach GLib.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    try {
        if (impl->callback)
            impl->callback(std::move(args), directory);
    } catch (std::exception const& e) {
        log::warn("[startup] 二重起動の処理に失敗: {}", e.what());
    } catch (...) {
        log::warn("[startup] 二重起動の処理に失敗");
    }
}

// Only method calls are handled; the interface has no properties.
GDBusInterfaceVTable const VTABLE = { handle_method_call, nullptr, nullptr, { nullptr } };

// Asks the bus for the name; true when this connection owns it now.
Result<bool> request_name(GDBusConnection* connection, std::string const& name) {
    // Blocks for up to CALL_TIMEOUT_MS on the caller's thread.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), NAME_FLAG_DO_NOT_QUEUE),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
    if (!reply) {
        std::string text = error_text(error);
        g_clear_error(&error);
        return Error { text };
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // Any other answer, such as the name already having another owner, counts as not owned.
    return answer == NAME_REPLY_PRIMARY_OWNER || answer == NAME_REPLY_ALREADY_OWNER;
}

// Gives the name back to the bus; false when the bus did not answer.
bool release_name(GDBusConnection* connection, std::string const& name) {
    // Only whether the bus answered matters; the reply code is ignored.
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

enum class Handover { Done, NoOwner, Failed };

// `failure` is filled for NoOwner and Failed. The caller keeps the last text for its final error.
Handover call_running_instance(GDBusConnection* connection, std::string const& name, std::string const& path,
    std::vector<std::string> const& args, std::string const& cwd, std::string& failure) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (auto const& arg : args)
        g_variant_builder_add(&builder, "s", arg.c_str());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), INTERFACE_NAME,
        "ExecuteCallback", g_variant_new("(ass)", &builder, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        CALL_TIMEOUT_MS, nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
        return Handover::Done;
    }
    // These two errors mean the owner went away between RequestName and this call, so the name may
    // be free on the next attempt.
    bool const gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
    failure = error_text(error);
    g_clear_error(&error);
    return gone ? Handover::NoOwner : Handover::Failed;
}

}

// The connection stays open, so the name can be asked for again if the next start fails.
void SingleInstance::Impl::give_up_name() {
    {
        std::lock_guard lock(mutex);
        // No-op when the connection is closed or the name is already given up.
        if (!connection || !owns_name)
            return;
        // On success the connection stays open, so take_name_back can ask again.
        if (release_name(connection, bus_name)) {
            owns_name = false;
            return;
        }
    }
    // The bus did not answer: the name still goes with the connection.
    close();
}

Result<void> SingleInstance::Impl::take_name_back() {
    std::lock_guard lock(mutex);
    if (!connection)
        return Error { "セッションバスへの接続がありません" };
    // Already owning counts as success, so reclaim without a prior release changes nothing.
    if (owns_name)
        return {};
    auto owned = request_name(connection, bus_name);
    if (!owned)
        return owned.error();
    // The bus said no: another process now holds the name.
    if (!*owned)
        return Error { "別の NOLU が先に起動しました" };
    owns_name = true;
    return {};
}

std::string single_instance_bus_name(std::string_view identifier) {
    return sanitized_parts(identifier, '.') + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view identifier) {
    std::string path = "/";  // appended, not "/" + …: GCC 12 warns falsely on that form at -O3
    path += sanitized_parts(identifier, '/');
    path += "/SingleInstance";
    return path;
}

SingleInstance::SingleInstance(Outcome outcome, std::unique_ptr<Impl> impl)
    : m_outcome(outcome), m_impl(std::move(impl)) {}

// Defaulted here, where Impl is a complete type, so unique_ptr<Impl> can destroy it.
SingleInstance::~SingleInstance() = default;

// A null m_impl (the unenforced case) makes release and reclaim no-ops.
void SingleInstance::release() {
    if (m_impl)
        m_impl->give_up_name();
}

Result<void> SingleInstance::reclaim() {
    if (!m_impl)
        return {};
    return m_impl->take_name_back();
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::start(std::string_view identifier,
    std::vector<std::string> const& args, std::string const& cwd, Callback callback) {
    // The unenforced instance has no Impl. It reports Running, and release/reclaim do nothing for
    // it.
    auto unenforced = [](std::string const& cause) {
        log::warn("[startup] セッションバスに接続できないため、多重起動の防止なしで起動します: {}", cause);
        return std::unique_ptr<SingleInstance>(new SingleInstance(Outcome::Running, nullptr));
    };
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        std::string text = error_text(error);
        g_clear_error(&error);
        return unenforced(text);
    }
    // A private connection: method calls are dispatched on our own context and thread, and
    // closing it hands the name back at once.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection) {
        std::string text = error_text(error);
        g_clear_error(&error);
        return unenforced(text);
    }
    // Without this, losing the bus connection would end the whole process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    auto impl = std::make_unique<Impl>();
    impl->connection = connection;
    impl->callback = std::move(callback);
    impl->bus_name = single_instance_bus_name(identifier);
    std::string const path = single_instance_object_path(identifier);

    impl->context = g_main_context_new();
    // While this context is thread-default, the registration binds its method calls to it; the
    // thread started below runs that context.
    g_main_context_push_thread_default(impl->context);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    // interfaces[0] is the only interface in INTROSPECTION.
    impl->registration = g_dbus_connection_register_object(
        connection, path.c_str(), node->interfaces[0], &VTABLE, impl.get(), nullptr, &error);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(impl->context);
    // Returning here destroys `impl`, whose destructor closes the connection.
    if (!impl->registration) {
        std::string text = error_text(error);
        g_clear_error(&error);
        return unenforced(text);
    }

    // The running instance may be ending while we ask; then the name is free on the next try.
    std::string failure;
    // Up to three rounds of asking for the name, then calling its owner; only NoOwner leads to
    // another round. Three NoOwner results end in the error after the loop.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto owned = request_name(connection, impl->bus_name);
        // A RequestName error means the bus itself failed, so the process runs unenforced instead
        // of failing.
        if (!owned)
            return unenforced(owned.error().message);
        if (*owned) {
            impl->owns_name = true;
            // The loop and thread exist only for the owner; a HandedOver Impl has neither, and its
            // destructor only closes the connection.
            impl->loop = g_main_loop_new(impl->context, FALSE);
            try {
                // The lambda captures raw pointers, which stay valid because ~Impl joins the
                // thread before unreffing them.
                impl->thread = std::thread([context = impl->context, loop = impl->loop] {
                    set_current_thread_name("nolu-instance");
                    g_main_context_push_thread_default(context);
                    g_main_loop_run(loop);
                    g_main_context_pop_thread_default(context);
                });
            } catch (std::system_error const& e) {
                // close() drops the name, so another start can own it while this process runs
                // unenforced. The loop that was never run is freed when `impl` goes away.
                impl->close();
                return unenforced(e.what());
            }
            return std::unique_ptr<SingleInstance>(new SingleInstance(Outcome::Running, std::move(impl)));
        }
        switch (call_running_instance(connection, impl->bus_name, path, args, cwd, failure)) {
        case Handover::Done:
            // The Impl is kept; its connection stays open until the SingleInstance is destroyed.
            return std::unique_ptr<SingleInstance>(new SingleInstance(Outcome::HandedOver, std::move(impl)));
        case Handover::NoOwner:
            continue;
        case Handover::Failed:
            // The owner exists but did not answer properly, so the start is refused rather than
            // run as a second instance.
            return Error { "起動中の NOLU に接続できません: " + failure };
        }
    }
    return Error { "起動中の NOLU に接続できません: " + failure };
}

}
