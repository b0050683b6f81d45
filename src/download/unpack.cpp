// Installing the engine archive: every entry checked first, written into a staging folder
// beside the target, and the staging folder swapped in only once all of it is written.
#include "internal.h"

#include "core/log.h"

#include <zip.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nolu::download::detail {

namespace fs = std::filesystem;

namespace {

// Deleter that lets every return path in install_archive close the archive; zip_discard closes it
// without writing anything back, which suits an archive opened read-only.
struct CloseArchive {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, CloseArchive>;
// Deleter that closes an entry opened by zip_fopen_index on each exit from write_entry, including
// a failed read in the middle of the copy.
struct CloseEntry {
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using EntryFile = std::unique_ptr<zip_file_t, CloseEntry>;

// One archive member that passed check_entry. index is its libzip index, used again to open it for
// reading. mode is the permission given to a written file: 0644 unless the entry carries a Unix
// execute bit.
struct Entry {
    zip_uint64_t index = 0;
    fs::path relative;      // checked: relative, no "..", not empty
    bool is_folder = false;
    unsigned mode = 0644;
};

// zip_fdopen reports failure only as a numeric code, and no archive exists yet to ask through
// zip_strerror, so the code is turned into text here; the init and fini calls pair up to free the
// error's storage.
std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The entry's place below the target, or why it has none. No link is ever created and the
// staging folder starts empty, so a path made of plain names stays inside it.
Result<Entry> check_entry(zip_t* archive, zip_uint64_t index) {
    char const* raw = zip_get_name(archive, index, 0);
    if (raw == nullptr) return Error { zip_strerror(archive) };
    std::string const name(raw);
    if (name.empty()) return Error { "名前のない項目があります" };
    if (name.front() == '/') return Error { "絶対パスの項目は展開しません: " + name };

    Entry entry;
    entry.index = index;
    entry.is_folder = name.back() == '/';
    std::size_t start = 0;
    // Visits every slash-separated part, including the empty one after a trailing slash; "<=" lets
    // that last part be seen and dropped. For example, "a/./b//c" becomes "a/b/c". "a/../b" is
    // rejected even though it would stay inside the folder.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string const part = name.substr(start, end - start);
        if (part == "..") return Error { "フォルダの外を指す項目は展開しません: " + name };
        if (!part.empty() && part != ".") entry.relative /= part;
        start = end + 1;
    }

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // The attributes are trusted only when the entry records a Unix origin, whose upper 16 bits
    // hold the st_mode. Entries from other systems keep 0644, or count as folders only through
    // their trailing slash.
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
        auto const unix_mode = static_cast<mode_t>(attributes >> 16);
        if (S_ISLNK(unix_mode)) return Error { "シンボリックリンクの項目は展開しません: " + name };
        if (S_ISDIR(unix_mode)) entry.is_folder = true;
        if ((unix_mode & 0111) != 0) entry.mode = 0755;
    }
    if (entry.is_folder) entry.mode = 0755;
    return entry;
}

// The parent chain of a file is created first because entries may come in any order, and a file's
// folders need no entry of their own.
Result<void> write_entry(zip_t* archive, Entry const& entry, fs::path const& root) {
    fs::path const path = root / entry.relative;
    std::error_code error;
    fs::create_directories(entry.is_folder ? path : path.parent_path(), error);
    if (error) return Error { error.message() + ": " + shown(entry.relative) };
    if (entry.is_folder) return {};

    EntryFile file(zip_fopen_index(archive, entry.index, 0));
    if (!file) return Error { zip_strerror(archive) };
    // O_EXCL makes a second entry that maps to the same path, such as "a/b" after "a/./b", fail
    // instead of overwriting. O_NOFOLLOW refuses a link in the final component. The file stays
    // 0600 until its content is written.
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return Error { system_error(errno) + ": " + shown(entry.relative) };
    char buffer[1 << 16];
    for (;;) {
        zip_int64_t const got = zip_fread(file.get(), buffer, sizeof buffer);
        if (got < 0) return Error { zip_file_strerror(file.get()) };
        if (got == 0) break;
        if (auto written = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(got))); !written)
            return Error { written.error().message + ": " + shown(entry.relative) };
    }
    // The real mode is set only after the content is complete. fsync flushes the data before the
    // staging folder can be renamed into place.
    if (::fchmod(out.get(), entry.mode) != 0 || ::fsync(out.get()) != 0)
        return Error { system_error(errno) + ": " + shown(entry.relative) };
    return {};
}

// Two passes: every entry is checked before any is written, so a bad entry anywhere leaves nothing
// written. Entries that reduce to an empty path, such as "./", are dropped.
Result<void> unpack(zip_t* archive, fs::path const& root) {
    zip_int64_t const count = zip_get_num_entries(archive, 0);
    std::vector<Entry> entries;
    for (zip_int64_t i = 0; i < count; ++i) {
        auto entry = check_entry(archive, static_cast<zip_uint64_t>(i));
        if (!entry) return entry.error();
        if (!entry->relative.empty()) entries.push_back(std::move(entry).value());
    }
    for (auto const& entry : entries)
        if (auto written = write_entry(archive, entry, root); !written) return written;
    return {};
}

// Removes a folder this code made; a failure is only printed.
void remove_folder(fs::path const& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) log::warn("[download] フォルダを消せません: {}: {}", shown(folder), error.message());
}

bool exists_in_any_form(fs::path const& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

}

// Takes ownership of the descriptor and rewinds it, so reading starts at the first byte wherever
// the offset was left.
Result<void> install_archive(UniqueFd archive_fd, fs::path const& target) {
    if (::lseek(archive_fd.get(), 0, SEEK_SET) < 0) return Error { "zipを読めません: " + system_error(errno) };
    int code = 0;
    Archive archive(zip_fdopen(archive_fd.get(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!archive) return Error { "zipを読めません: " + zip_error_text(code) };
    (void)archive_fd.release();  // the archive owns it now

    // Staging is made in the target's own parent, so the final rename stays on one file system and
    // does not fail for crossing one.
    fs::path const parent = target.parent_path();
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return Error { "フォルダを作れません: " + error.message() };
    std::string name = ".";  // appended, not "." + …: GCC 12 warns falsely on that form at -O3
    name += target.filename().string();
    name += "-new-XXXXXX";
    std::string pattern = (parent / name).string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700, which
    // the next line widens to 0755. The leading "." hides the folder, e.g. ".engine-new-" plus six
    // random characters.
    if (::mkdtemp(pattern.data()) == nullptr) return Error { "フォルダを作れません: " + system_error(errno) };
    fs::path const staging = pattern;
    ::chmod(staging.c_str(), 0755);

    if (auto unpacked = unpack(archive.get(), staging); !unpacked) {
        remove_folder(staging);
        return Error { "zipの展開に失敗: " + unpacked.error().message };
    }

    // The old folder steps aside and comes back if the new one cannot take its place.
    fs::path old = staging;
    old += ".old";
    // symlink_status does not follow links, so even a dangling link at the target counts and is
    // moved aside.
    bool const had_target = exists_in_any_form(target);
    if (had_target && ::rename(target.c_str(), old.c_str()) != 0) {
        int const cause = errno;
        remove_folder(staging);
        return Error { "古いフォルダを消せません: " + system_error(cause) };
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        int const cause = errno;
        // Puts the previous folder back before the staging folder is removed.
        if (had_target) ::rename(old.c_str(), target.c_str());
        remove_folder(staging);
        return Error { "フォルダを作れません: " + system_error(cause) };
    }
    sync_folder(parent);
    // The old folder is deleted only once the new one is in place.
    if (had_target) remove_folder(old);
    return {};
}

}
