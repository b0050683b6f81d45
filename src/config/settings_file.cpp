#include "config/config.h"

#include "ai/presets.h"
#include "core/env.h"
#include "core/file_write.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "storage/keyring.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolu::config {
namespace {

namespace fs = std::filesystem;

std::string system_error(int code) { return std::strerror(code); }

struct FileRead {
    std::string bytes;
    int error = 0;  // errno of the failed open or read
};

FileRead read_whole_file(fs::path const& path) {
    FileRead result;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        result.error = errno;
        return result;
    }
    char buffer[65536];
    while (true) {
        ssize_t const n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            result.bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return result;
        } else if (errno != EINTR) {
            result.error = errno;
            return result;
        }
    }
}

// The settings could not be read, so the empty key in memory says nothing about the
// user's key: keep the keyring entry, and the marker when the file seems to have held it.
void keep_unreadable_key(std::string_view file_bytes) {
    std::string const quoted_marker = std::string("\"") + storage::KEYRING_MARKER + "\"";
    bool const held_marker = file_bytes.find(quoted_marker) != std::string_view::npos;
    storage::mark_key_unresolved(held_marker ? storage::KEYRING_MARKER : "");
}

// The file that load_settings could not read, kept aside by the first save over it.
struct UnreadFile {
    std::mutex mutex;
    std::optional<fs::path> path;
};

UnreadFile& unread_file() {
    static UnreadFile instance;
    return instance;
}

void remember_unread(fs::path const& path) {
    UnreadFile& unread = unread_file();
    std::lock_guard lock(unread.mutex);
    unread.path = path;
}

// Copies the file as it is now to "<name>.broken" before a save replaces it. Once per
// file: the copy then holds the user's last own text, and later saves only ours.
void keep_unread_file(fs::path const& path) {
    UnreadFile& unread = unread_file();
    std::lock_guard lock(unread.mutex);
    if (unread.path != path) return;
    unread.path.reset();
    fs::path kept = path;
    kept += ".broken";
    auto const file = read_whole_file(path);
    if (file.error == ENOENT) return;  // gone meanwhile: nothing to lose
    if (file.error != 0) {
        log::warn("[config] 読み込めなかった設定ファイルを残せません: {}: {}", path.string(), system_error(file.error));
        return;
    }
    if (auto written = replace_file(kept, file.bytes); !written) {
        log::warn("[config] 読み込めなかった設定ファイルを残せません: {}: {}", kept.string(), written.error().message);
        return;
    }
    log::warn("[config] 読み込めなかった設定ファイルを {} に残しました", kept.string());
}

}

fs::path config_dir() {
    auto base = env::text("USERPROFILE");
    if (!base) base = env::text("HOME");
    if (!base) base = ".";
    return fs::path(*base) / ".nolu";
}

fs::path settings_path() { return config_dir() / "settings.json"; }

std::error_code create_private_directories(fs::path const& dir) {
    std::error_code error;
    if (fs::is_directory(dir, error)) return {};
    if (fs::path const parent = dir.parent_path(); !parent.empty()) {
        fs::create_directories(parent, error);
        if (error) return error;
    }
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && !(errno == EEXIST && fs::is_directory(dir, error)))
        return std::error_code(errno, std::generic_category());
    return {};
}

Settings load_settings() {
    auto const path = settings_path();
    auto const file = read_whole_file(path);
    if (file.error != 0) {
        if (file.error != ENOENT) {
            keep_unreadable_key(file.bytes);
            remember_unread(path);
        }
        return default_settings();
    }
    if (!utf8::is_valid(file.bytes)) {
        keep_unreadable_key(file.bytes);
        remember_unread(path);
        return default_settings();
    }
    auto read = settings_from_json_text(file.bytes);
    if (!read) {
        log::warn("[config] 設定が壊れているため既定値を使います: {}", read.error().message);
        keep_unreadable_key(file.bytes);
        remember_unread(path);
        return default_settings();
    }
    Settings settings = std::move(*read);
    settings.ai.api_key = storage::resolve_api_key(settings.ai.api_key);
    if (settings.ai.presets.empty()) {
        settings.ai.presets = ai::builtin_presets();
        log::err("[config] 整形プリセットが空だったため既定値を復元しました");
    }
    log::info("[config] 設定を読み込み: {}", path.string());
    return settings;
}

Result<void> save_settings(Settings const& settings) {
    auto const path = settings_path();
    if (auto error = create_private_directories(path.parent_path()))
        return Error { "設定ディレクトリ作成失敗: " + error.message() };

    Settings stored = settings;
    stored.ai.api_key = storage::store_api_key(settings.ai.api_key);
    keep_unread_file(path);
    if (auto written = replace_file(path, serialize_settings_pretty(stored)); !written)
        return Error { "設定の保存に失敗: " + written.error().message };
    return {};
}

}
