#pragma once
// What the download files share inside the module.
#include "core/file_write.h"
#include "core/result.h"
#include "core/unique_fd.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace nolu::download::detail {

std::string system_error(int code);
std::string shown(std::filesystem::path const& path);

// Opens `path` for writing without following a link or blocking on a FIFO, and only when it
// is a regular file of this user with no other name (hard link); then empties it and sets `mode`.
Result<UniqueFd> open_owned_for_writing(std::filesystem::path const& path, unsigned mode);
// Opens `path` for reading under the same rules.
Result<UniqueFd> open_owned_for_reading(std::filesystem::path const& path);
// fsync of a folder, so a rename inside it lasts; failures are ignored.
void sync_folder(std::filesystem::path const& folder);

// SHA-256 over pieces fed one after another.
class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // 64 lowercase hexadecimal digits; the digest cannot be fed afterwards.
    std::string hex();

private:
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, FreeContext> m_context;
};
// SHA-256 on a thread of its own, so that hashing a large body overlaps its receiving.
// Fed bytes are copied; feeding waits while 8 MiB are still to be hashed. Without a thread
// it hashes in the caller.
class DigestThread {
public:
    DigestThread();
    ~DigestThread();
    DigestThread(DigestThread const&) = delete;
    DigestThread& operator=(DigestThread const&) = delete;
    void update(std::string_view bytes);
    // Waits until every fed byte is hashed; the digest cannot be fed afterwards.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The SHA-256 of everything `fd` holds, read from its start.
Result<std::string> sha256_of(int fd);

// Keeps one download per destination: a second claim of a busy key fails until the first
// claim ends.
class DestinationClaim {
public:
    static Result<DestinationClaim> take(std::filesystem::path key, std::string_view label);
    DestinationClaim(DestinationClaim&& other) noexcept;
    DestinationClaim& operator=(DestinationClaim&&) = delete;
    ~DestinationClaim();

private:
    explicit DestinationClaim(std::filesystem::path key) : m_key(std::move(key)) {}
    std::filesystem::path m_key;
    bool m_owned = true;
};

// Unpacks the ZIP archive in `archive` (an open descriptor, taken over) as the folder
// `target`: every entry is checked and written into a staging folder beside it, which then
// replaces `target`. On any failure `target` is left as it was.
Result<void> install_archive(UniqueFd archive, std::filesystem::path const& target);

}
