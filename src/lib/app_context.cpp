// The application configuration: identity, window "main", icon, updater and web-view rights.
#include "app_context.h"

#include "nolu/version.h"

#include <algorithm>
#include <map>

namespace nolu {
namespace {

// The default window icon's pixels come from an included file. The assertion below pins the table
// to 32 × 32 pixels of four bytes each, which is the size build_app_context declares, so a
// mismatched include fails to compile.
constexpr std::uint8_t DEFAULT_ICON_RGBA[] = {
#include "default_icon_rgba.inc"
};
static_assert(sizeof DEFAULT_ICON_RGBA == 32 * 32 * 4);

// A shell facility and its command names. Both are string literals of static lifetime, so the
// tables can hold raw pointers to them.
struct FacilityCommands {
    char const* facility;
    std::vector<char const*> commands;
};

// The read-only queries, event listening, resource closing and the maximize toggle that the
// core facilities grant by default.
std::vector<FacilityCommands> const& core_defaults() {
    // Built once on the first call and shared after that. permission_catalogue and
    // permission_table both walk this list, so a facility added here gets a ":default" set in the
    // catalogue and is also granted in the table.
    static std::vector<FacilityCommands> const facilities {
        { "app", { "bundle_type", "identifier", "name", "register_listener", "remove_listener",
                     "supports_multiple_windows", "version", "shell_version" } },
        { "event", { "emit", "emit_to", "listen", "unlisten" } },
        { "image", { "from_bytes", "from_path", "new", "rgba", "size" } },
        { "menu", { "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                      "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                      "set_checked", "set_enabled", "set_icon", "set_text", "text" } },
        { "path", { "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                      "resolve_directory" } },
        { "resources", { "close" } },
        { "tray", { "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                      "set_title", "set_tooltip", "set_visible" } },
        { "webview", { "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size" } },
        { "window", { "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
                        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                        "scale_factor", "scene_identifier", "theme", "title" } },
    };
    return facilities;
}

// For example, key_of("event", "listen") gives "plugin:event|listen".
std::string key_of(std::string_view facility, std::string_view command) {
    return "plugin:" + std::string(facility) + "|" + std::string(command);
}

// Dashes replace underscores only in set names. For example, "download_and_install" becomes
// "download-and-install" in "updater:allow-download-and-install", while the key itself keeps its
// underscores.
std::string dashed(std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return command;
}

// For each core facility the catalogue holds one ":default" set with all its commands. For each
// optional facility it holds one single-command "allow-" set per command, followed by a ":default"
// set with all of them. So "process" yields "process:allow-exit", "process:allow-restart" and then
// "process:default".
std::vector<PermissionSet> permission_catalogue() {
    std::vector<PermissionSet> sets;
    for (auto const& facility : core_defaults()) {
        PermissionSet set { std::string(facility.facility) + ":default", {} };
        for (auto const* command : facility.commands) set.keys.push_back(key_of(facility.facility, command));
        sets.push_back(std::move(set));
    }
    // These facilities are absent from core_defaults, so nothing grants them unless
    // permission_table names one of their sets.
    std::vector<FacilityCommands> const optional_facilities {
        { "updater", { "check", "download", "download_and_install", "install" } },
        { "process", { "exit", "restart" } },
        { "autostart", { "disable", "enable", "is_enabled" } },
    };
    for (auto const& facility : optional_facilities) {
        PermissionSet all { std::string(facility.facility) + ":default", {} };
        for (auto const* command : facility.commands) {
            std::string key = key_of(facility.facility, command);
            sets.push_back({ std::string(facility.facility) + ":allow-" + dashed(command), { key } });
            all.keys.push_back(std::move(key));
        }
        sets.push_back(std::move(all));
    }
    return sets;
}

// Both windows get the same rights: the core defaults, every update command and, of process
// control, restart alone. Process exit and login autostart stay with native code.
shell::PermissionTable permission_table(std::vector<PermissionSet> const& catalogue) {
    // These set names are resolved against the catalogue. A name missing from the catalogue is
    // skipped at the find below and is not reported.
    std::vector<std::string> granted_sets;
    for (auto const& facility : core_defaults()) granted_sets.push_back(std::string(facility.facility) + ":default");
    granted_sets.push_back("updater:default");
    granted_sets.push_back("process:allow-restart");

    // The map's value is never read; the map serves only to remove duplicates and to sort the
    // keys, so a key granted by two sets enters the table once.
    std::map<std::string, int> keys;  // sorted, each key once
    for (auto const& name : granted_sets) {
        auto set = std::find_if(catalogue.begin(), catalogue.end(), [&](auto const& s) { return s.name == name; });
        if (set == catalogue.end()) continue;
        for (auto const& key : set->keys) keys.emplace(key, 0);
    }
    shell::PermissionTable table;
    // One grant, naming the window labels "hud" and "main", is attached to every key.
    shell::PermissionGrant const grant { { "hud", "main" }, {}, true };
    for (auto const& [key, unused] : keys) table.add(key, { grant });
    return table;
}

shell::WindowDescriptor main_window() {
    shell::WindowDescriptor window;
    window.label = "main";
    window.page = "index.html";
    window.title = "NOLU";
    // The window opens at 900 × 640 and can be shrunk down to 620 × 460.
    window.inner_size = { 900, 640 };
    window.min_inner_size = shell::Size { 620, 460 };
    window.position = std::nullopt;  // centred
    window.resizable = true;
    window.decorations = true;
    window.transparent = false;
    window.always_on_top = false;
    window.skip_taskbar = false;
    window.focus = true;
    window.visible = true;
    return window;
}

}

char const UPDATER_ENDPOINT[] = "https://releases.nolu.app/api/update/{{target}}/{{arch}}/{{current_version}}";
char const UPDATER_PUBLIC_KEY[] =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjY2OTAwMzhCQTg2RjBBQwpSV1NzOElhNk9BQnA5b1ZlTjUzSVZq"
    "OVJXWm1ValEwUzd2QWcrVlBFeWtOTWR5UWwzbXp0aldOeQo=";

// The assets are moved in unchanged. Every other field is taken from constants and macros.
AppContext build_app_context(shell::AssetTable assets) {
    AppContext context;
    context.product_name = "NOLU";
    context.version = APP_VERSION;
    context.identifier = APP_IDENTIFIER;
    context.windows = { main_window() };
    context.content_security_policy = std::nullopt;
    context.build = { "http://localhost:1420/", "../dist" };
    context.bundle = { { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico" },
        "Proprietary", "../EULA.txt" };
    context.plugins = shell::Json::object();
    context.plugins["updater"] = shell::Json { { "dialog", false }, { "endpoints", shell::Json::array({ UPDATER_ENDPOINT }) },
        { "pubkey", UPDATER_PUBLIC_KEY } };
    // The package version comes from three separate macros, while the version field above holds
    // APP_VERSION.
    context.package = { "NOLU", { NOLU_VERSION_MAJOR, NOLU_VERSION_MINOR, NOLU_VERSION_PATCH },
        { "NOLU Project <support@nolu.app>" }, "NOLU - ローカル音声入力アプリ", "nolu" };
    // Copies the 4096 bytes (32 × 32 × 4) of the icon table into the descriptor's vector.
    context.default_window_icon = { 32, 32, std::vector<std::uint8_t>(std::begin(DEFAULT_ICON_RGBA), std::end(DEFAULT_ICON_RGBA)) };
    // The catalogue must be filled first, because permission_table looks every granted set name up
    // in it.
    context.permission_catalogue = permission_catalogue();
    context.permissions = permission_table(context.permission_catalogue);
    context.assets = std::move(assets);
    return context;
}

// Passes on only the identifier, windows, icon, permissions and assets. The product name, bundle,
// build, package and updater plugin settings are not part of this config.
shell::Config shell_config(AppContext const& context) {
    return shell::Config { context.identifier, context.windows, context.default_window_icon, context.permissions,
        context.assets };
}

}
