#include "file_write.h"

#include "unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolu {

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
    std::filesystem::path const folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::string name = ".";  // appended, not "." + …: GCC 12 warns falsely on that form at -O3
    name += path.filename().string();
    name += ".XXXXXX";
    std::string temporary = (folder / name).string();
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

}
