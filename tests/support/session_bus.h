#pragma once
// A private D-Bus session bus for one test, and a StatusNotifierWatcher stand-in on it.
#include "support/support.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nolu::test {

// dbus-daemon on a socket in a temporary folder, with no service activation; sets
// DBUS_SESSION_BUS_ADDRESS while it lives.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    std::string const& address() const { return m_address; }

private:
    TempDir m_dir;
    ScopedEnv m_env;
    Service m_daemon;
    std::string m_address;
};

// Owns "org.kde.StatusNotifierWatcher" on the current session bus and records the tray items
// that register, as a desktop panel would. Serves calls on its own thread.
class StatusNotifierWatcher {
public:
    struct Item {
        std::string bus_name;
        std::string object_path;
    };
    StatusNotifierWatcher();
    ~StatusNotifierWatcher();
    std::vector<Item> items() const;
    std::optional<Item> wait_for_item(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Calls into a registered tray item (a StatusNotifierItem with a com.canonical.dbusmenu menu).
struct TrayMenuEntry {
    int id = 0;
    std::string label;
};
// A string property of org.kde.StatusNotifierItem ("Id", "Title", "IconName", "Menu"…).
std::optional<std::string> tray_item_property(StatusNotifierWatcher::Item const& item, std::string const& name);
// The top-level entries of the item's menu, in order (entries without a label are skipped).
std::vector<TrayMenuEntry> tray_menu_entries(StatusNotifierWatcher::Item const& item);
// Sends the "clicked" event for a menu entry, as a panel does when the user picks it.
bool click_tray_menu_entry(StatusNotifierWatcher::Item const& item, int id);

}
