// download_model: one model file into the models folder, then the model switch.
#include "download.h"
#include "internal.h"

#include "config/config.h"
#include "core/log.h"
#include "storage/event_log.h"
#include "storage/keyring.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

namespace nolu::download {

namespace fs = std::filesystem;
using namespace detail;

namespace {

bool is_accepted(std::string_view model) {
    return std::ranges::any_of(ACCEPTED_MODELS, [&](char const* name) { return model == name; });
}

// Switches the configured model to `model` when its own file is missing; the settings as
// saved when they changed. The writer lock keeps every other writer out from the check to
// the save; the settings lock is held only to replace the value, never across the save,
// whose keyring call may wait for the user while the key handler reads the settings.
// `key_failure` gets the keyring's failure line of the save, if any.
std::optional<Settings> switch_model_if_missing(SharedSettings& shared, std::string const& model,
    std::optional<std::string>& key_failure) {
    std::lock_guard writer(shared.writer_mutex);
    Settings settings = shared.copy();
    auto const installed = installed_models();
    if (std::ranges::find(installed, settings.model) != installed.end()) return std::nullopt;
    settings.model = model;
    if (auto saved = config::save_settings(settings); saved)
        log::info("[config] 使用モデルを {} に切り替えました", model);
    else
        log::warn("[config] モデル切り替えの保存に失敗: {}", saved.error().message);
    key_failure = storage::last_store_failure();
    std::lock_guard lock(shared.mutex);
    shared.value = settings;
    return settings;
}

}

Result<void> download_model(AppHandle& app, AppState const& state, std::string const& model) {
    return download_model_from(app, state, model, MODEL_REPOSITORY_URL);
}

Result<void> download_model_from(AppHandle& app, AppState const& state, std::string const& model,
    std::string_view repository_url, std::chrono::milliseconds stall_limit) {
    if (!is_accepted(model)) return Error { "未知のモデルです: " + model };
    fs::path const folder = models_dir();
    fs::path const dest = folder / ("ggml-" + model + ".bin");
    auto claim = DestinationClaim::take(dest, model);
    if (!claim) return claim.error();

    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return Error { "保存先を作れません: " + error.message() };
    DownloadJob const job { dest, "model", model, model_url(model, repository_url), GGML_MAGIC };
    if (auto digest = download_file(job, app, stall_limit); !digest) return digest.error();
    storage::record_event(fmt::format("download: モデル {} を取得", model));

    std::optional<std::string> key_failure;
    if (auto switched = switch_model_if_missing(*state.settings, model, key_failure)) {
        try {
            app.emit_json("settings-changed", config::serialize_settings(*switched));
            if (key_failure) app.emit("status", *key_failure);
        } catch (...) {
            // A window that cannot be told keeps the saved switch.
        }
    }
    return {};
}

}
