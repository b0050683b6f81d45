#include "config/config.h"

#include "ai/presets.h"
#include "core/env.h"
#include "core/file_write.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "storage/keyring.h"

#include <cerrno>
#include <cstdlib>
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
    bool is_regular = true;
};

// The file a link in the settings' place leads to (dotfile managers link it), when that is a
// regular file; nothing for anything else.
std::optional<fs::path> linked_settings_file(fs::path const& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path target(resolved);
    std::free(resolved);
    return target;
}

// Never blocks: a FIFO or a device in the file's place is not read at all. A link is followed
// only to a regular file (save_settings then replaces that file).
FileRead read_whole_file(fs::path const& path) {
    FileRead result;
    auto const linked = linked_settings_file(path);
    fs::path const& read_path = linked ? *linked : path;
    UniqueFd fd(::open(read_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        result.error = errno;
        result.is_regular = errno != ELOOP;
        return result;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.is_regular = false;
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

bool is_unreadable(FileRead const& file) { return !file.is_regular || file.error != 0; }

std::string unreadable_reason(FileRead const& file) {
    return file.is_regular ? system_error(file.error) : "通常のファイルではありません";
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

// Moves the file as it is now to "<name>.broken" before a save replaces it. Once per file:
// the kept file then holds the user's last own text, and later saves only ours. The entry
// itself is moved, so a link stays a link and a FIFO a FIFO; nothing is read through them.
void keep_unread_file(fs::path const& path) {
    UnreadFile& unread = unread_file();
    std::lock_guard lock(unread.mutex);
    if (unread.path != path) return;
    unread.path.reset();
    fs::path kept = path;
    kept += ".broken";
    // It holds the user's texts: owner-only, as the file that replaces it.
    if (UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)); fd) {
        struct stat info {};
        if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(fd.get(), S_IRUSR | S_IWUSR);
    }
    if (::rename(path.c_str(), kept.c_str()) != 0) {
        if (errno == ENOENT) return;  // gone meanwhile: nothing to lose
        log::warn("[config] 読み込めなかった設定ファイルを残せません: {}: {}", kept.string(), system_error(errno));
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

namespace {

// Takes group and others off a folder of this user (a script or an older run made it with the
// umask). Not a failure when it cannot: the folder still works.
void make_owner_only(fs::path const& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return;
    if (::fchmod(fd.get(), info.st_mode & 0700) != 0)
        log::warn("[config] データフォルダを所有者専用にできません: {}: {}", dir.string(), system_error(errno));
}

}

std::error_code create_private_directories(fs::path const& dir) {
    std::error_code error;
    if (fs::is_directory(dir, error)) {
        make_owner_only(dir);
        return {};
    }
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
    if (file.error == ENOENT) return default_settings();
    if (is_unreadable(file)) {
        log::warn("[config] 設定ファイルを読み込めないため既定値を使います: {}: {}", path.string(), unreadable_reason(file));
        keep_unreadable_key(file.bytes);
        remember_unread(path);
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
    // A link to a file stays: the file it leads to is replaced, beside itself.
    fs::path const target = linked_settings_file(path).value_or(path);
    if (auto written = replace_file(target, serialize_settings_pretty(stored)); !written)
        return Error { "設定の保存に失敗: " + written.error().message };
    return {};
}

void remove_unfinished_saves() {
    fs::path const path = settings_path();
    std::vector<fs::path> files { path };
    if (auto target = linked_settings_file(path)) files.push_back(*target);
    for (auto const& file : files)
        for (auto const& removed : remove_unfinished_replacements(file))
            log::info("[config] 中断された保存の一時ファイルを削除: {}", removed.string());
}

void make_config_dir_private() {
    std::error_code error;
    if (fs::path const dir = config_dir(); fs::is_directory(dir, error)) make_owner_only(dir);
}

}
