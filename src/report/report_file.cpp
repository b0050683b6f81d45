/*
 * Replaces a file whole. The bytes go to a hidden sibling made by mkostemp and are written in
 * full, retrying after short writes and EINTR. The sibling is then fsynced, closed and renamed
 * over the target. Any failure after the sibling exists unlinks it and returns errno's text.
 */
#include "report/report_file.h"

#include "core/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace nolu::report {

Result<void> replace_file(std::filesystem::path const& path, std::string_view bytes) {
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    // For the path "a/r.json" the template is "a/.r.json.XXXXXX", and mkostemp replaces the X's in
    // place.
    std::string temporary = (path.parent_path() / name).string();
    // mkostemp creates the file with mode 0600 from its first byte.
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return Error { std::strerror(errno) };
    auto fail = [&](int code) -> Result<void> {
        ::unlink(temporary.c_str());
        return Error { std::strerror(code) };
    };
    while (!bytes.empty()) {
        ssize_t const written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

}
