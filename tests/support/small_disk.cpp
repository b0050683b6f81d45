/*
 * Mounts a size-limited tmpfs over a temporary folder so a test can use up its space and then free
 * it again. When mounting is refused, the constructor records the reason instead of throwing, and
 * the destructor unmounts only what it mounted. fill() grows a single filler file with
 * write_until_full, and make_room() deletes it.
 */
#include "support/small_disk.h"

#include "core/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace nolu::test {

namespace {

constexpr char FILLER[] = ".filler";

// Bytes written until the file system refuses; stops on the first refusal of `chunk`.
void write_until_full(int fd, std::size_t chunk) {
    std::string const bytes(chunk, 'x');
    while (true) {
        ssize_t const written = ::write(fd, bytes.data(), bytes.size());
        // Interrupted writes are retried. Any other failure, or a write of zero bytes, ends the
        // loop, and the test expects ENOSPC as the cause.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
            return;
        }
    }
}

}

SmallDisk::SmallDisk(std::size_t bytes) {
    std::string const options = "size=" + std::to_string(bytes) + ",mode=0700";
    // MS_NOSUID and MS_NODEV make setuid bits and device files on the mount ineffective, and
    // mode=0700 makes its root owner-only.
    if (::mount("tmpfs", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_error = std::string("tmpfs cannot be mounted here: ") + std::strerror(errno);
        return;
    }
    m_is_mounted = true;
}

SmallDisk::~SmallDisk() {
    // If the normal unmount fails, for example because a file is still open, a lazy detach lets
    // the folder be removed anyway.
    if (m_is_mounted && ::umount2(path().c_str(), 0) != 0) ::umount2(path().c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
    UniqueFd fd(::open((path() / FILLER).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd) << std::strerror(errno);
    // Large pieces first, then single bytes into the last page's tail.
    write_until_full(fd.get(), 64 * 1024);
    write_until_full(fd.get(), 1);
}

// Any failure is ignored, so calling this before fill() has no effect.
void SmallDisk::make_room() { ::unlink((path() / FILLER).c_str()); }

}
