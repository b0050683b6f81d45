// Finding the engine and the model in the data directory, and naming the backend.
#include "engine.h"

#include "config/config.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace nolu::engine {
namespace {

namespace fs = std::filesystem;

// Within one folder the first name found wins, so the ".exe" names are preferred over the bare
// ones.
constexpr char const* ENGINE_NAMES[] = { "whisper-cli.exe", "main.exe", "whisper-cli", "main" };

std::string shown(fs::path const& path) { return utf8::decode_lossy(path.string()); }

// is_regular_file follows links, so a link to a file counts. An error counts as absent. The binary
// found is made executable before it is returned.
std::optional<fs::path> engine_in(fs::path const& folder) {
    for (char const* name : ENGINE_NAMES) {
        fs::path candidate = folder / name;
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) {
            ensure_executable(candidate);
            return candidate;
        }
    }
    return std::nullopt;
}

// The folder itself comes first, then its sub-folders sorted by path, so the choice does not
// depend on listing order. Only one level down is searched.
std::optional<fs::path> engine_under(fs::path const& folder) {
    if (auto found = engine_in(folder)) return found;
    auto folders = subdir_paths(folder);
    std::sort(folders.begin(), folders.end());
    for (auto const& sub : folders)
        if (auto found = engine_in(sub)) return found;
    return std::nullopt;
}

// Both ranges are given to std::equal, so texts of different lengths never match. Only A–Z are
// folded; all other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// fs::status follows links, so a link whose target is gone, or any error, counts as missing.
bool exists_in_any_form(fs::path const& path) {
    std::error_code error;
    auto const status = fs::status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

}

std::vector<fs::path> subdir_paths(fs::path const& folder) {
    std::vector<fs::path> result;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return result;
    // An error while advancing stops the listing and keeps the folders gathered so far.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code status_error;
        if (it->is_directory(status_error) && !status_error) result.push_back(folder / it->path().filename());
    }
    return result;
}

void ensure_executable(fs::path const& engine) {
    struct stat status {};
    if (::stat(engine.c_str(), &status) != 0) return;
    if ((status.st_mode & 0111) != 0) return;
    // The existing bits, setuid and sticky included, are kept and 0755 is added: 0600 becomes 0755
    // and 0666 becomes 0777.
    if (::chmod(engine.c_str(), (status.st_mode & 07777) | 0755) != 0)
        log::warn("[whisper] 実行権限を付けられません（{}）: {}", shown(engine), std::strerror(errno));
}

std::optional<fs::path> find_engine_binary() {
    fs::path const base = config::config_dir();
    // "bin-cuda" is searched first, so a GPU build wins when both folders hold an engine.
    for (char const* folder : { "bin-cuda", "bin" })
        if (auto found = engine_under(base / folder)) return found;
    return std::nullopt;
}

fs::path model_path(std::string const& model_id) {
    return config::config_dir() / "models" / ("ggml-" + model_id + ".bin");
}

Result<EngineLocation> resolve_engine(std::string const& model_id) {
    auto engine = find_engine_binary();
    // The text names only config_dir/bin, even though bin-cuda is searched too.
    if (!engine) return Error { "whisper-cli が見つかりません（" + shown(config::config_dir() / "bin") + " に配置）" };
    fs::path model = model_path(model_id);
    if (!exists_in_any_form(model)) return Error { "モデルが見つかりません: " + shown(model) };
    return EngineLocation { std::move(*engine), std::move(model) };
}

bool is_cuda_path(fs::path const& path) {
    for (auto const& component : path)
        if (equals_ignoring_ascii_case(component.native(), "bin-cuda")) return true;
    return false;
}

std::string backend_label(std::string const& model_id) {
    auto engine = find_engine_binary();
    if (!engine) return "未設定";
    std::string label = is_cuda_path(*engine) ? "GPU (CUDA)" : "CPU";
    if (!exists_in_any_form(model_path(model_id))) label += "（モデル未取得）";
    return label;
}

void engine_check(std::string const& model_id) {
    auto location = resolve_engine(model_id);
    if (!location) {
        log::warn("[whisper] 準備未完了: {}", location.error().message);
        return;
    }
    log::info("[whisper] 準備OK  backend={}  bin={}  model={}", is_cuda_path(location->executable) ? "GPU (CUDA)" : "CPU",
        shown(location->executable), shown(location->model));
}

Result<void> start_engine_check(std::string model_id) {
    // The id is moved into the lambda, so the detached thread owns its own copy.
    return spawn_detached("nolu-whisper-check", [model_id = std::move(model_id)] { engine_check(model_id); });
}

}
