// The models folder, the installed models and the server addresses.
#include "download.h"

#include "config/config.h"
#include "core/env.h"
#include "core/utf8.h"

#include <algorithm>
#include <fmt/format.h>

namespace nolu::download {

namespace fs = std::filesystem;

std::string api_base() {
    // Any value env::text yields, even empty, is returned as it is; no trailing "/" is removed.
    if (auto value = env::text("NOLU_API_BASE")) return *value;
    return DEFAULT_API_BASE;
}

fs::path models_dir() { return config::config_dir() / "models"; }

std::vector<std::string> installed_models() {
    std::vector<std::string> ids;
    std::error_code error;
    fs::directory_iterator entries(models_dir(), error);
    if (error) return ids;
    constexpr std::string_view prefix = "ggml-";
    constexpr std::string_view suffix = ".bin";
    // increment(error) instead of ++ keeps a failure midway from throwing: the loop stops and the
    // ids found so far are still sorted and returned.
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error) break;
        std::string const name = utf8::decode_lossy(entries->path().filename().string());
        // The length test comes first so substr cannot underflow: "ggml-small.bin" gives "small",
        // while "ggml-.bin" (nine bytes) passes and gives an empty id.
        if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        ids.push_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    }
    // Sorted so the list does not depend on the folder's listing order.
    std::stable_sort(ids.begin(), ids.end());
    return ids;
}

std::string engine_url(std::string_view base) {
    return fmt::format("{}/downloads/engine/whisper-{}-linux-{}.zip", base, ENGINE_VERSION, ENGINE_ARCH);
}

std::string model_url(std::string_view model, std::string_view repository_url) {
    return fmt::format("{}/resolve/main/ggml-{}.bin?download=true", repository_url, model);
}

fs::path partial_path(fs::path const& dest) {
    fs::path partial = dest;
    // Only the last extension is swapped: "ggml-small.bin" becomes "ggml-small.part", and
    // "a.tar.gz" becomes "a.tar.part".
    partial.replace_extension("part");
    return partial;
}

}
