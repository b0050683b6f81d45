// The desktop's colour scheme from the settings portal reaches prefers-color-scheme live.
#include "harness.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace nolu::test {
namespace {

using shell::Json;

// Introspection data for the single interface the fake serves. ReadOne takes a namespace and a key
// and returns a variant. SettingChanged carries the namespace, the key and the new value.
constexpr char const PORTAL_XML[] = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

// Serves org.freedesktop.portal.Settings on its own connection, from the test's main loop.
class FakePortal {
public:
    // Opens a second session-bus connection of its own, so the fake can own a bus name separately
    // from the code under test. It must authenticate as a client and register as a message-bus
    // connection before it may request a name. If either connecting or requesting the name fails,
    // it throws with the bus's error text.
    explicit FakePortal(std::uint32_t scheme) : m_scheme(scheme) {
        GError* error = nullptr;
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        m_connection = g_dbus_connection_new_for_address_sync(address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!m_connection) throw std::runtime_error(error->message);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(PORTAL_XML, nullptr);
        // Only method calls are handled. The table is static because the registration keeps a
        // pointer to it for as long as the object stays registered.
        static GDBusInterfaceVTable const vtable { &FakePortal::on_call, nullptr, nullptr, {} };
        g_dbus_connection_register_object(m_connection, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
            this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // Takes the portal's well-known name so the shell's reads and signal subscriptions reach
        // this object. The reply's contents are not looked at; only a failed call matters.
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) throw std::runtime_error(error->message);
        g_variant_unref(reply);
    }
    ~FakePortal() { g_object_unref(m_connection); }

    // Updates the value that later ReadOne calls will return, then broadcasts SettingChanged with
    // no destination for the appearance key. A page's media query can follow the signal without
    // making a new read.
    void change(std::uint32_t scheme) {
        m_scheme = scheme;
        g_dbus_connection_emit_signal(m_connection, nullptr, "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Settings", "SettingChanged",
            g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)), nullptr);
    }

private:
    // Answers every ReadOne with the current scheme as a variant inside a one-element tuple,
    // whatever namespace or key was asked. It runs on the main loop of the thread that opened the
    // connection.
    static void on_call(GDBusConnection*, char const*, char const*, char const*, char const*, GVariant*,
        GDBusMethodInvocation* invocation, gpointer self) {
        auto scheme = static_cast<FakePortal*>(self)->m_scheme;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_uint32(scheme)));
    }

    GDBusConnection* m_connection = nullptr;
    std::uint32_t m_scheme;
};

// The page starts dark and asks for the switch through a command. The test checks the media query
// both before and after the signal.
TEST(ShellColorScheme, PagesFollowTheDesktopPreferenceLive) {
    ShellHarness harness;
    FakePortal portal(1);  // prefer dark
    // The command is resolved only after the signal has gone out. The page registered its change
    // listener before calling invoke, so the listener is already there to catch the change.
    harness.commands = [&](shell::Invocation& invocation) {
        if (invocation.command != "switch_to_light") return false;
        portal.change(2);
        invocation.responder.resolve(nullptr);
        return true;
    };
    std::string const script = R"js(
import { invoke, report, done } from "/bridge.js";
const query = matchMedia("(prefers-color-scheme: dark)");
// The portal answers shortly after start; wait for the dark preference to arrive.
if (!query.matches) await new Promise((resolve) => query.addEventListener("change", resolve, { once: true }));
report("dark_at_start", query.matches);
const changed = new Promise((resolve) => query.addEventListener("change", () => resolve(query.matches), { once: true }));
await invoke("switch_to_light");
report("dark_after_switch", await changed);
await done();
)js";
    shell::Config config;
    config.windows = { test_window("main") };
    config.assets = make_test_assets(test_page_files(script));
    // A result of 0 means the page reached done() within 40 seconds; the timeout ends the run with
    // a nonzero code.
    ASSERT_EQ(harness.run(std::move(config), {}, std::chrono::seconds(40)), 0);
    EXPECT_EQ(harness.report("main", "dark_at_start"), Json(true));
    EXPECT_EQ(harness.report("main", "dark_after_switch"), Json(false));
}

}
}
