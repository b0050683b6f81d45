#include "support/session_bus.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nolu::test {

SessionBus::SessionBus() {
    fs::path const socket = m_dir / "bus";
    fs::path const config = m_dir / "session.conf";
    // The policy lets any name be owned and any message be sent, so tests need no per-service
    // rules. Only EXTERNAL authentication is offered on the unix socket.
    write_file(config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=" + socket.string() + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n");
    m_daemon = Service::start({ "dbus-daemon", "--nofork", "--config-file=" + config.string() }, {}, m_dir / "dbus.log");
    // Readiness is judged only by the socket file appearing.
    if (!wait_until([&] { return fs::exists(socket); }))
        throw std::runtime_error("dbus-daemon did not start");
    m_address = "unix:path=" + socket.string();
    // The variable is set once the daemon is up. From then until this object is destroyed, code in
    // this process that reads it, including open_private_connection, reaches this bus.
    m_env.set("DBUS_SESSION_BUS_ADDRESS", m_address);
}

SessionBus::~SessionBus() { m_daemon.stop(); }

namespace {

// Introspection data for the watcher's object. on_call records only RegisterStatusNotifierItem,
// and on_get serves the three properties. StatusNotifierItemRegistered is the only signal ever
// emitted.
constexpr char const* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Resolves the session bus address from the environment and opens a new, unshared connection to
// it, so a caller can close it without touching any other. Exit-on-close is turned off so the test
// process survives the bus going away. Any failure throws with GLib's message.
GDBusConnection* open_private_connection() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error("no session bus: " + text);
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection) {
        std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error("session bus connection failed: " + text);
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

// Makes a blocking call with a 5000 ms timeout to the item's bus name and path. Errors are
// discarded, so nullptr is the only sign of failure, and the caller must release a non-null reply.
GVariant* call(GDBusConnection* connection, StatusNotifierWatcher::Item const& item, char const* interface,
    char const* method, GVariant* parameters, GVariantType const* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, item.bus_name.c_str(), item.object_path.c_str(),
        interface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    return reply;
}

}

// State shared between the watcher thread, which runs loop on context and invokes the callbacks,
// and callers of items() and wait_for_item().
struct StatusNotifierWatcher::Impl {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Item> items;

    // Both Register methods take one string argument. Only RegisterStatusNotifierItem records
    // anything, and every call gets an empty reply.
    static void on_call(GDBusConnection* connection, char const* sender, char const*, char const*, char const* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        char const* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            // A service starting with '/' is an object path on the caller's own connection, so the
            // sender becomes the bus name; anything else is a bus name with the default path. For
            // example, sender ':1.5' passing '/tray' gives {':1.5', '/tray'}, while 'app.name'
            // gives {'app.name', '/StatusNotifierItem'}.
            Item item = service[0] == '/' ? Item { sender, service } : Item { service, "/StatusNotifierItem" };
            {
                std::lock_guard lock(self->mutex);
                self->items.push_back(item);
            }
            // The notification is sent after the lock is released, so a waiting wait_for_item can
            // take the lock at once.
            self->changed.notify_all();
            // The signal and the property both join bus name and path with no separator, e.g.
            // ':1.5' and '/StatusNotifierItem' give ':1.5/StatusNotifierItem'.
            std::string const full = item.bus_name + item.object_path;
            g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                "StatusNotifierItemRegistered", g_variant_new("(s)", full.c_str()), nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Any property other than the two constants is answered with the list of registered items.
    // Duplicates stay in the list, because every registration is appended.
    static GVariant* on_get(GDBusConnection*, char const*, char const*, char const*, char const* property, GError**,
        gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0)
            return g_variant_new_int32(0);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->mutex);
        for (auto const& item : self->items)
            g_variant_builder_add(&builder, "s", (item.bus_name + item.object_path).c_str());
        return g_variant_builder_end(&builder);
    }
};

StatusNotifierWatcher::StatusNotifierWatcher() : m_impl(std::make_unique<Impl>()) {
    // The table is static so it outlives the registration. No set-property handler is given, since
    // every property is read-only.
    static GDBusInterfaceVTable const vtable = { Impl::on_call, Impl::on_get, nullptr, { nullptr } };
    // The object is registered while the private context is this thread's default, so GDBus
    // delivers its method calls to that context. They therefore run on the thread started below,
    // not on the constructing thread.
    g_main_context_push_thread_default(m_impl->context);
    m_impl->connection = open_private_connection();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    m_impl->registration = g_dbus_connection_register_object(
        m_impl->connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, m_impl.get(), nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(m_impl->context);
    // The name is requested only after the object exists, so a client that sees the name can call
    // it at once. An error from the call itself throws.
    GVariant* reply = g_dbus_connection_call_sync(m_impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply)
        throw std::runtime_error("could not own org.kde.StatusNotifierWatcher");
    g_variant_unref(reply);
    // The loop runs until the destructor queues a quit. While it runs, the thread makes the
    // context its own default.
    m_impl->thread = std::thread([impl = m_impl.get()] {
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
    // The quit is queued as an idle source on the watcher's context, so it runs on the watcher
    // thread between dispatches, and join returns after it.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(quit, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, m_impl->loop, nullptr);
    g_source_attach(quit, m_impl->context);
    g_source_unref(quit);
    m_impl->thread.join();
    // Unregistering and closing happen after the join, so no callback can still be running against
    // Impl.
    g_dbus_connection_unregister_object(m_impl->connection, m_impl->registration);
    g_dbus_connection_close_sync(m_impl->connection, nullptr, nullptr);
    g_object_unref(m_impl->connection);
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
}

std::vector<StatusNotifierWatcher::Item> StatusNotifierWatcher::items() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->items;
}

// Returns the first item ever registered, not necessarily a newly arrived one. If an item is
// already present it returns at once; otherwise it returns nullopt after the timeout.
std::optional<StatusNotifierWatcher::Item> StatusNotifierWatcher::wait_for_item(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    if (!m_impl->changed.wait_for(lock, timeout, [&] { return !m_impl->items.empty(); }))
        return std::nullopt;
    return m_impl->items.front();
}

// Reads the property through the standard Properties.Get call. Only string or object-path values
// produce a result; other types and failed calls give nullopt.
std::optional<std::string> tray_item_property(StatusNotifierWatcher::Item const& item, std::string const& name) {
    GDBusConnection* connection = open_private_connection();
    GVariant* reply = call(connection, item, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"));
    std::optional<std::string> value;
    if (reply) {
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
            value = g_variant_get_string(inner, nullptr);
        g_variant_unref(inner);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return value;
}

// Requests the layout of the menu at the item's Menu path, starting from root id 0 with recursion
// depth 1 and no property filter, then walks the root's direct children. An item with no Menu
// property, or a failed call, gives an empty list.
std::vector<TrayMenuEntry> tray_menu_entries(StatusNotifierWatcher::Item const& item) {
    std::vector<TrayMenuEntry> entries;
    auto menu_path = tray_item_property(item, "Menu");
    if (!menu_path)
        return entries;
    GDBusConnection* connection = open_private_connection();
    char const* const no_properties[] = { nullptr };
    GVariant* reply = call(connection, { item.bus_name, *menu_path }, "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, 1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (reply) {
        // The reply is (revision, layout). Child 1 is the layout (id, properties, children), and
        // its child 2 is the array of child layouts, each boxed in a variant.
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* properties = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            properties = g_variant_get_child_value(child, 1);
            char const* label = nullptr;
            // The "&s" format borrows the label from properties, so it is copied into the entry
            // before properties is released.
            if (g_variant_lookup(properties, "label", "&s", &label))
                entries.push_back({ id, label });
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return entries;
}

// Sends Event(id, "clicked", int32 0, timestamp 0) to the item's menu. A true result means only
// that the call got a reply, and it returns false when the item has no Menu property.
bool click_tray_menu_entry(StatusNotifierWatcher::Item const& item, int id) {
    auto menu_path = tray_item_property(item, "Menu");
    if (!menu_path)
        return false;
    GDBusConnection* connection = open_private_connection();
    GVariant* reply = call(connection, { item.bus_name, *menu_path }, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    bool const sent = reply != nullptr;
    if (reply)
        g_variant_unref(reply);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return sent;
}

}
