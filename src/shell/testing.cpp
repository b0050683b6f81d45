/*
 * Test accessors over the shell's window records and counters. Each looks a window up by label
 * and, when none exists, does nothing or returns a neutral value: zero, an empty string or false.
 */
#include "internal.h"
#include "shell_testing.h"

namespace nolu::shell::testing {

void load_unchecked(std::string const& label, std::string const& uri) {
    if (auto* record = find_window(label)) {
        // Recorded on the window before the load starts, so it is already in place when this
        // navigation is checked.
        record->allowed_once_uri = uri;
        webkit_web_view_load_uri(record->view, uri.c_str());
    }
}

std::uint64_t refused_call_count() { return state().refused_calls.load(); }

std::uint64_t refused_navigation_count() { return state().refused_navigations.load(); }

std::size_t listener_count(std::string const& label) {
    auto* record = find_window(label);
    return record ? record->listeners.size() : 0;
}

std::string current_uri(std::string const& label) {
    auto* record = find_window(label);
    char const* uri = record ? webkit_web_view_get_uri(record->view) : nullptr;
    return uri ? uri : "";
}

bool uses_gl_compositing(std::string const& label) {
    auto* record = find_window(label);
    // Any policy other than NEVER counts as drawing with GL compositing.
    return record
        && webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(record->view))
        != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

}
