// download_model: one model file into the models folder, then the model switch.
#include "download.h"
#include "internal.h"

#include "config/config.h"
#include "core/log.h"
#include "storage/event_log.h"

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
// the save, and the settings lock keeps readers from a half-done switch.
std::optional<Settings> switch_model_if_missing(SharedSettings& shared, std::string const& model) {
    std::lock_guard writer(shared.writer_mutex);
    std::lock_guard lock(shared.mutex);
    auto const installed = installed_models();
    if (std::ranges::find(installed, shared.value.model) != installed.end()) return std::nullopt;
    shared.value.model = model;
    if (auto saved = config::save_settings(shared.value); saved)
        log::info("[config] 使用モデルを {} に切り替えました", model);
    else
        log::warn("[config] モデル切り替えの保存に失敗: {}", saved.error().message);
    return shared.value;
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

    if (auto switched = switch_model_if_missing(*state.settings, model)) {
        try {
            app.emit_json("settings-changed", config::serialize_settings(*switched));
        } catch (...) {
            // A window that cannot be told keeps the saved switch.
        }
    }
    return {};
}

}
