// Files the downloads write: opened safely, written whole, synced; SHA-256 on the way.
#include "internal.h"

#include "core/utf8.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolu::download::detail {

namespace fs = std::filesystem;

std::string system_error(int code) { return std::strerror(code); }
std::string shown(fs::path const& path) { return utf8::decode_lossy(path.string()); }

namespace {

// The archive sits in a shared temporary folder: a link, a FIFO or someone else's file
// planted under its name is refused, never followed or taken over.
Result<UniqueFd> open_owned(fs::path const& path, int flags, unsigned mode) {
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        if (errno == ELOOP) return Error { "シンボリックリンクは使いません: " + shown(path) };
        return Error { system_error(errno) + ": " + shown(path) };
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Error { system_error(errno) + ": " + shown(path) };
    if (!S_ISREG(status.st_mode)) return Error { "通常のファイルではありません: " + shown(path) };
    if (status.st_uid != ::geteuid()) return Error { "他のユーザーのファイルです: " + shown(path) };
    int const current = ::fcntl(fd.get(), F_GETFL);
    if (current >= 0) ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK);
    return fd;
}

}

Result<UniqueFd> open_owned_for_writing(fs::path const& path, unsigned mode) {
    // No O_TRUNC: the file is emptied only once it is known to be ours.
    auto fd = open_owned(path, O_WRONLY | O_CREAT, mode);
    if (!fd) return fd;
    // A second name means another file shares these bytes, and writing would replace them.
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0) return Error { system_error(errno) + ": " + shown(path) };
    if (status.st_nlink > 1) return Error { "ハードリンクには書き込みません: " + shown(path) };
    if (::ftruncate(fd->get(), 0) != 0) return Error { system_error(errno) + ": " + shown(path) };
    if (mode == 0600 && ::fchmod(fd->get(), mode) != 0) return Error { system_error(errno) + ": " + shown(path) };
    return fd;
}

Result<UniqueFd> open_owned_for_reading(fs::path const& path) { return open_owned(path, O_RDONLY, 0); }

void sync_folder(fs::path const& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
    if (m_context) EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr);
}

void Sha256::update(std::string_view bytes) {
    if (m_context) EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    if (!m_context || EVP_DigestFinal_ex(m_context.get(), digest, &length) != 1) return {};
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(DIGITS[digest[i] >> 4]);
        text.push_back(DIGITS[digest[i] & 0x0f]);
    }
    return text;
}

Result<std::string> sha256_of(int fd) {
    Sha256 digest;
    char buffer[1 << 16];
    for (off_t offset = 0;;) {
        ssize_t const got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error { system_error(errno) };
        }
        if (got == 0) break;
        digest.update(std::string_view(buffer, static_cast<std::size_t>(got)));
        offset += got;
    }
    return digest.hex();
}

}
