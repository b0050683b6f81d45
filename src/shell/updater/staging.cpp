#include "staging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolu::shell::updater::detail {
namespace {

constexpr std::string_view UNIQUE_PART = "XXXXXX";  // mkostemp fills it with letters and digits

// Between mkostemp and flock a new file is not locked yet: a sweep of this process waits.
std::mutex& creation_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool is_marked(std::string_view name, std::string_view stem) {
    if (name.size() != stem.size() + UNIQUE_PART.size() || !name.starts_with(stem)) return false;
    return std::ranges::all_of(name.substr(stem.size()), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

bool same_file(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}

std::string staging_stem() { return "nolu-update-"; }

std::string install_stem(std::filesystem::path const& executable) {
    std::string stem = ".";
    stem += executable.filename().string();
    stem += ".update-";
    return stem;
}

std::filesystem::path folder_of(std::filesystem::path const& path) {
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

Result<UniqueFd> create_locked(std::filesystem::path const& folder, std::string_view stem, std::string& name) {
    name = (folder / stem).string();
    name += UNIQUE_PART;
    std::lock_guard guard(creation_mutex());
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return Error { std::strerror(errno) };
    // A file system without flock leaves the file unlocked; the sweep, which cannot lock it
    // there either, then never takes it.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);
    return fd;
}

std::vector<std::filesystem::path> remove_stale(std::filesystem::path const& folder, std::string_view stem) {
    std::vector<std::filesystem::path> removed;
    std::lock_guard guard(creation_mutex());
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::filesystem::path const path = it->path();
        if (!is_marked(path.filename().string(), stem)) continue;
        // Not through a link, and without waiting on a FIFO's writer.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) continue;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || !same_file(named, held)) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

}
