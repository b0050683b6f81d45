#pragma once
// Engine and model downloads: the engine archive from the maker's server unpacked into
// config_dir/"bin", the speech models from the public model repository into models_dir.
// Every download streams into a ".part" file beside its destination, hashes the bytes on
// the way, emits "download-progress" at each change of the whole percent and renames the
// file into place.
#include "core/app_handle.h"
#include "core/result.h"
#include "state/app_state.h"

#include "nolu/download_constants.h"  // generated from the CMake cache variables

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::download {

// Set at configure time (cmake -DNOLU_DEFAULT_API_BASE=... and so on), so a packager or a
// test build can point the program elsewhere.
inline constexpr char const* DEFAULT_API_BASE = NOLU_CONFIG_DEFAULT_API_BASE;          // no trailing "/"
inline constexpr char const* MODEL_REPOSITORY_URL = NOLU_CONFIG_MODEL_REPOSITORY_URL;  // no trailing "/"
inline constexpr char const* ENGINE_VERSION = NOLU_CONFIG_ENGINE_VERSION;              // "v1.9.1"
inline constexpr char const* ENGINE_ARCH = NOLU_CONFIG_ENGINE_ARCH;                    // "x64"
inline constexpr char const* ENGINE_SHA256 = NOLU_CONFIG_ENGINE_SHA256;                // 64 hex digits

inline constexpr char const* USER_AGENT = "NOLU";
inline constexpr char const* ENGINE_LABEL = "認識エンジン";
inline constexpr char const* ACCEPTED_MODELS[] = { "base", "small", "medium", "large-v3", "large-v3-turbo" };
// The first bytes of every ggml model file (the number 0x67676d6c, little-endian).
inline constexpr char const* GGML_MAGIC = "lmgg";

struct DownloadJob {
    std::filesystem::path dest;  // the final file
    std::string kind;            // "engine-cpu" or "model"
    std::string label;           // ENGINE_LABEL, or the model id
    std::string url;
    std::string magic {};        // the bytes a whole body begins with; empty: any body
};

// The payload of "download-progress": {"kind","label","received","total","percent"}.
struct DownloadProgress {
    std::string kind;
    std::string label;
    std::uint64_t received = 0;
    std::uint64_t total = 0;    // the announced content length, 0 when none
    std::uint8_t percent = 0;
};

// NOLU_API_BASE when set to valid UTF-8 (used unchanged, even empty), else DEFAULT_API_BASE.
// Read afresh at every call.
std::string api_base();
// config_dir() / "models"; never created here.
std::filesystem::path models_dir();
// The ids of the "ggml-<id>.bin" entries of models_dir() (any kind of entry), in byte order;
// empty when the folder cannot be listed. Read at every call.
std::vector<std::string> installed_models();

// A download that receives nothing for this long ends with "受信中にエラー: …"; the download as a
// whole has no time limit.
inline constexpr std::chrono::milliseconds STALL_LIMIT = std::chrono::seconds(60);

// Streams job.url into job.dest (through the ".part" file) and returns the body's SHA-256
// as 64 lowercase hex digits. Only a whole body takes the name of job.dest: as long as the
// server announced, and beginning with job.magic; otherwise job.dest stays as it was. The
// error is the user-readable Japanese text.
Result<std::string> download_file(DownloadJob const& job, AppHandle& app,
    std::chrono::milliseconds stall_limit = STALL_LIMIT);

// The two task commands. Both block until the download ends, so the command table runs
// them as tasks off the main thread (never on it) and answers JSON null on success or the
// error's message as the error text, unchanged. Each may run on any thread; a second call
// for the same destination while one runs answers an error at once.
//
// `download_engine` {gpu: bool}: gpu true is refused at once; otherwise fetches
// api_base() + "/downloads/engine/whisper-<ENGINE_VERSION>-linux-<ENGINE_ARCH>.zip",
// checks ENGINE_SHA256 and installs it as config_dir/"bin".
Result<void> download_engine(AppHandle& app, bool gpu);
// `download_model` {model: text}: fetches the model into models_dir() (refused unless it
// begins with GGML_MAGIC: a proxy's or a captive portal's page is no model) and, when the
// configured model is not installed afterwards, switches `state.settings` to it (under its
// writer mutex), saves and emits "settings-changed".
Result<void> download_model(AppHandle& app, AppState const& state, std::string const& model);

// --- Building blocks -----------------------------------------------------------------

// download_engine after the gpu check, for any archive address and expected digest (the
// tests' archives are not the release's).
Result<void> install_engine(AppHandle& app, std::string const& url, std::string_view expected_sha256);
// download_model with the models fetched below `repository_url` instead of MODEL_REPOSITORY_URL.
Result<void> download_model_from(AppHandle& app, AppState const& state, std::string const& model,
    std::string_view repository_url, std::chrono::milliseconds stall_limit = STALL_LIMIT);

// The engine archive's address for `base`: "{base}/downloads/engine/whisper-{ver}-linux-{arch}.zip".
std::string engine_url(std::string_view base);
// repository_url + "/resolve/main/ggml-" + model + ".bin?download=true".
std::string model_url(std::string_view model, std::string_view repository_url = MODEL_REPOSITORY_URL);
// `dest` with its extension replaced by "part" (added when it has none).
std::filesystem::path partial_path(std::filesystem::path const& dest);
// The whole percent of received/total: 0 when total is 0, else cut towards zero, at most 255.
std::uint8_t progress_percent(std::uint64_t received, std::uint64_t total);
// The payload as compact JSON, keys in field order.
nlohmann::ordered_json progress_json(DownloadProgress const& progress);

}
