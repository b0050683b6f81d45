#pragma once
// The application configuration compiled into the program, and the embedded web interface.
#include "shell/shell.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nolu {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

struct BuildSettings {
    std::string dev_url;        // loaded only by builds configured with NOLU_DEV_SERVER
    std::string frontend_dist;  // relative to the native project
};

struct BundleSettings {
    std::vector<std::string> icons;
    std::string licence;
    std::string licence_file;
};

// One permission set of a shell facility: the commands a configuration may grant by its name.
struct PermissionSet {
    std::string name;  // "event:default", "process:allow-restart"
    std::vector<std::string> keys;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<shell::WindowDescriptor> windows;  // exactly window "main"
    std::optional<std::string> content_security_policy;  // none
    BuildSettings build;
    BundleSettings bundle;
    shell::Json plugins;  // {"updater": {"dialog", "endpoints", "pubkey"}}
    PackageInfo package;
    shell::Icon default_window_icon;  // 32 × 32 RGBA
    shell::PermissionTable permissions;
    shell::AssetTable assets;
    std::vector<PermissionSet> permission_catalogue;
};

// The update server's endpoint with its placeholders {{target}}, {{arch}}, {{current_version}}.
extern char const UPDATER_ENDPOINT[];
// Base64 of a minisign public-key file (comment line and key line).
extern char const UPDATER_PUBLIC_KEY[];

// The embedded web build (generated from the Vite output at build time).
shell::AssetTable make_asset_table();

// Assembles the configuration from constants; reads no file and no environment.
AppContext build_app_context(shell::AssetTable assets);

// What the shell takes from the configuration.
shell::Config shell_config(AppContext const& context);

}
