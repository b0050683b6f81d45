/*
 * Implements the bodies behind the small commands: reading and saving settings, diagnostics, the
 * setup status and the model catalogue. Each body returns a value or JSON that the command table
 * answers with. Settings are read through copies of the shared state. update_settings is the
 * writer here, and it takes the settings' writer mutex before it touches either the file or
 * memory.
 */
#include "lib/command_bodies.h"
#include "lib/lib.h"

#include "audio/recorder/recorder.h"
#include "config/config.h"
#include "download/download.h"
#include "engine/engine.h"
#include "storage/diagnostics.h"
#include "storage/keyring.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace nolu::app {
namespace {

bool contains(std::vector<std::string> const& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

}

Settings get_settings(AppState const& state) { return state.settings->copy(); }

Result<void> update_settings(AppHandle& app, AppState const& state, Settings settings) {
    auto& shared = *state.settings;
    // The other writers (a learned correction, the model switch) hold this across their
    // save too, so the file and memory end up with the same last writer.
    std::lock_guard writer(shared.writer_mutex);
    if (auto saved = config::save_settings(settings); !saved) return saved.error();
    // Read straight after save_settings so that the failure belongs to this save; its status is
    // emitted only after settings-changed.
    auto const key_failure = storage::last_store_failure();  // the key went into the file as it is
    sync_autostart(settings.launch_at_login);
    // The settings are serialised before the move below, because settings is moved into shared
    // memory and cannot be read afterwards.
    std::string payload = config::serialize_settings(settings);
    {
        // The value mutex is held only for the assignment, so readers that copy the settings are
        // not blocked by the save or by the emit.
        std::lock_guard lock(shared.mutex);
        shared.value = std::move(settings);
    }
    app.emit_json("settings-changed", std::move(payload));
    if (key_failure) app.emit("status", *key_failure);
    return {};
}

nlohmann::ordered_json get_diagnostics(AppState const& state) {
    Settings const settings = state.settings->copy();
    return storage::to_json(storage::collect_diagnostics(engine::backend_label(settings.model), settings.model,
        settings.language, audio::read_device_name(*state.recorder)));
}

nlohmann::ordered_json setup_status(AppState const& state) {
    std::string const model = state.settings->copy_field(&Settings::model);
    std::vector<std::string> const installed = download::installed_models();
    bool const engine_ready = engine::find_engine_binary().has_value();
    std::error_code ec;
    // gpu_ready only checks that a "bin-cuda" entry exists in the config directory. Through ec, an
    // error from exists counts as false instead of throwing.
    bool const gpu_ready = std::filesystem::exists(config::config_dir() / "bin-cuda", ec);
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    status["engine_ready"] = engine_ready;
    status["gpu_ready"] = gpu_ready;
    status["gpu_pack_available"] = true;
    // model_ready is true only when the selected model's name appears exactly in the installed
    // list.
    status["model_ready"] = contains(installed, model);
    status["model"] = model;
    status["installed_models"] = installed;
    status["platform"] = "linux";
    return status;
}

nlohmann::ordered_json model_catalog() {
    std::vector<std::string> const installed = download::installed_models();
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    // Rows follow MODEL_CATALOG's order, and installed is computed once for all of them.
    for (auto const& model : MODEL_CATALOG) {
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        row["name"] = model.name;
        row["label"] = model.label;
        row["size_mb"] = model.size_mb;
        row["installed"] = contains(installed, model.name);
        rows.push_back(std::move(row));
    }
    return rows;
}

}
