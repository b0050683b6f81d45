#pragma once
// Internal to lib: the bodies of the small commands of the command table.
#include "core/app_handle.h"
#include "core/result.h"
#include "state/app_state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::app {

inline constexpr char const APP_VERSION_TEXT[] = "0.1.7";

struct CatalogModel {
    std::string_view name;
    std::string_view label;
    std::uint32_t size_mb;
};
// The downloadable models in display order.
inline constexpr CatalogModel MODEL_CATALOG[] = {
    { "base", "base（速い・粗い）", 148 },
    { "small", "small（バランス・推奨）", 466 },
    { "medium", "medium（重い・高精度）", 1500 },
    { "large-v3-turbo", "large-v3-turbo（高精度・実用的な速さ）", 1620 },
    { "large-v3", "large-v3（最高精度・重い）", 3100 },
};

Settings get_settings(AppState const& state);
// Saves, brings login autostart in line, replaces the settings in memory and emits
// "settings-changed", all under the settings' writer mutex. A failed save changes nothing.
Result<void> update_settings(AppHandle& app, AppState const& state, Settings settings);
nlohmann::ordered_json get_diagnostics(AppState const& state);
// {engine_ready, gpu_ready, gpu_pack_available, model_ready, model, installed_models, platform}
nlohmann::ordered_json setup_status(AppState const& state);
// One {name, label, size_mb, installed} per catalogue row.
nlohmann::ordered_json model_catalog();
// Starts `xdg-open url` for an "https://" address without waiting; the child is reaped
// by a thread of its own.
Result<void> open_url(std::string const& url);

}
