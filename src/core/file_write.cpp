#include "file_write.h"

#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolu {
namespace {

constexpr std::string_view TEMPORARY_SUFFIX = "XXXXXX";  // mkostemp fills it with letters and digits
// Ours alone: a user's ".settings.json.backup" must never look like a save cut short.
constexpr std::string_view TEMPORARY_MARK = ".nolu-tmp-";

std::string temporary_name(std::filesystem::path const& path) {
    std::string name = ".";  // appended, not "." + …: GCC 12 warns falsely on that form at -O3
    name += path.filename().string();
    name += TEMPORARY_MARK;
    name += TEMPORARY_SUFFIX;
    return name;
}

bool is_temporary_of(std::string_view candidate, std::string_view pattern) {
    std::size_t const stem = pattern.size() - TEMPORARY_SUFFIX.size();
    if (candidate.size() != pattern.size() || candidate.substr(0, stem) != pattern.substr(0, stem)) return false;
    return std::ranges::all_of(candidate.substr(stem), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

std::filesystem::path folder_of(std::filesystem::path const& path) {
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Error { std::strerror(errno) };
        }
        // A write that takes nothing would loop for ever.
        if (written == 0) return Error { std::strerror(EIO) };
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> replace_file(std::filesystem::path const& path, std::string_view bytes) {
    std::filesystem::path const folder = folder_of(path);
    std::string temporary = (folder / temporary_name(path)).string();
    // mkostemp creates the file owner-only from its first byte.
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return Error { std::strerror(errno) };
    auto fail = [&](std::string text) -> Result<void> {
        fd.reset();
        ::unlink(temporary.c_str());
        return Error { std::move(text) };
    };
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return fail(std::strerror(errno));
    if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error().message);
    if (::fsync(fd.get()) != 0) return fail(std::strerror(errno));
    if (::close(fd.release()) != 0) return fail(std::strerror(errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(std::strerror(errno));
    // The rename itself lasts only once the folder is on disk.
    if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    return {};
}

std::vector<std::filesystem::path> remove_unfinished_replacements(std::filesystem::path const& path) {
    std::vector<std::filesystem::path> removed;
    std::string const pattern = temporary_name(path);
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_of(path), error), end; !error && it != end; it.increment(error)) {
        std::string const name = it->path().filename().string();
        if (!is_temporary_of(name, pattern)) continue;
        // symlink_status: a link named like ours is not ours, whatever it points to.
        std::error_code status_error;
        if (!std::filesystem::is_regular_file(it->symlink_status(status_error)) || status_error) continue;
        if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
    }
    return removed;
}

}
