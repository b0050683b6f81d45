// Follows the desktop's colour scheme (the settings portal) with GTK's dark preference, which
// the web views turn into prefers-color-scheme.
#include "internal.h"

#include "core/log.h"

namespace nolu::shell {
namespace {

constexpr char const PORTAL_NAME[] = "org.freedesktop.portal.Desktop";
constexpr char const PORTAL_PATH[] = "/org/freedesktop/portal/desktop";
constexpr char const SETTINGS_INTERFACE[] = "org.freedesktop.portal.Settings";
constexpr char const APPEARANCE[] = "org.freedesktop.appearance";
constexpr char const COLOR_SCHEME[] = "color-scheme";

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light. Takes `value`.
void apply_scheme(GVariant* value) {
    // Strips variant layers to any depth, so one code path serves a boxed reply and the signal's
    // value; each step swaps the one owned reference for the inner value's.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (!value) return;
    bool dark = false;
    // Only uint32 1 turns dark on. For example 0 (no preference), 2 (prefer light) or a value of
    // another type all leave it false, so GTK's light preference is set.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) dark = g_variant_get_uint32(value) == 1;
    g_variant_unref(value);
    // With no default GtkSettings (no display yet), the scheme is dropped without error.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

void on_setting_changed(GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters,
    gpointer) {
    char const* name_space = nullptr;
    char const* key = nullptr;
    GVariant* value = nullptr;
    // The two "&s" strings are borrowed from `parameters`. The "v" value is a new reference that
    // every branch below must release or hand to apply_scheme.
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    if (g_strcmp0(name_space, APPEARANCE) == 0 && g_strcmp0(key, COLOR_SCHEME) == 0) {
        apply_scheme(value);  // takes the value
    } else if (value) {
        g_variant_unref(value);
    }
}

void read_scheme(GDBusConnection* bus, char const* method);

// `method` is always a string literal passed by read_scheme, so the pointer outlives the
// asynchronous call.
void on_read(GObject* source, GAsyncResult* result, gpointer method) {
    g_autoptr(GError) error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // After a failed "ReadOne" the call is repeated once as "Read"; a failed "Read" ends there, so
    // at most two calls are made.
    if (!reply) {
        // Older portals only have Read; with no portal at all GTK's own theme decides.
        if (g_strcmp0(static_cast<char const*>(method), "ReadOne") == 0) read_scheme(G_DBUS_CONNECTION(source), "Read");
        return;
    }
    GVariant* value = nullptr;
    // The call checked the reply type as "(v)", so this format always matches.
    g_variant_get(reply, "(v)", &value);
    apply_scheme(value);
    g_variant_unref(reply);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
    g_autoptr(GError) error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) return;
    // The subscription and the connection live as long as the process.
    g_dbus_connection_signal_subscribe(bus, PORTAL_NAME, SETTINGS_INTERFACE, "SettingChanged", PORTAL_PATH,
        APPEARANCE, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
    // The subscription is made before the first read, so a change that lands while the read is in
    // flight is still delivered by signal.
    read_scheme(bus, "ReadOne");
}

void read_scheme(GDBusConnection* bus, char const* method) {
    // Times out after 2000 ms; a timeout reaches on_read as an error and follows the same
    // fallback.
    g_dbus_connection_call(bus, PORTAL_NAME, PORTAL_PATH, SETTINGS_INTERFACE, method,
        g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, on_read, const_cast<char*>(method));
}

}

void follow_desktop_color_scheme() {
    // Without the session-bus variable nothing is asked and GTK's own theme stays in effect.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

}
