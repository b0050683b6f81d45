// Downloading the package into a private file, and putting it in place of the executable.
#include "updater.h"
#include "staging.h"

#include "core/env.h"
#include "core/file_write.h"
#include "core/http.h"
#include "core/unique_fd.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolu::shell::updater {
namespace {

// Cap of 512 MiB on the download; a larger body ends as a TooLarge failure.
constexpr std::size_t MAX_PACKAGE_BYTES = 512u * 1024 * 1024;

Error download_error(std::string cause) { return Error { "アップデートのダウンロードに失敗: " + std::move(cause) }; }
Error install_error(std::string cause) { return Error { "アップデートのインストールに失敗: " + std::move(cause) }; }

// The system's text for an errno value, used in the file errors here.
std::string system_error(int code) { return std::strerror(code); }

// Reads to end of file, retrying reads a signal interrupted.
Result<std::string> read_whole(std::filesystem::path const& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error { path.string() + ": " + system_error(errno) };
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        ssize_t const got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Error { path.string() + ": " + system_error(errno) };
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// The new executable's file beside `target`, locked. The error says the folder cannot be written.
Result<UniqueFd> create_install_file(std::filesystem::path const& target, std::string& name) {
    // Same folder as the target, so the later rename stays on one file system and replaces the
    // target in one step.
    std::filesystem::path const folder = detail::folder_of(target);
    auto fd = detail::create_locked(folder, detail::install_stem(target), name);
    // Any failure to create the file is reported as the folder not being writable, with the
    // system's text in brackets.
    if (!fd) return install_error(folder.string() + " に書き込めません（" + fd.error().message + "）");
    return fd;
}

// The public key is parsed anew on each download and each install.
Result<PublicKey> trusted_key(Options const& options) { return parse_public_key(options.public_key); }

}

// For version "0.2.0" on x86_64 this gives "nolu 0.2.0 linux x86_64".
std::string release_comment(std::string_view version, std::string_view arch) {
    std::string comment = "nolu ";
    comment += version;
    comment += ' ';
    comment += TARGET;
    comment += ' ';
    comment += arch;
    return comment;
}

Result<void> verify_package(std::string_view bytes, Offer const& offer, PublicKey const& key) {
    auto comment = verify_signature(bytes, offer.signature, key);
    if (!comment) return comment.error();
    // The offered version is the server's word alone; only the signed comment ties the file to
    // it, so an older build signed by the same key cannot pass for a newer one.
    std::string const expected = release_comment(offer.version, machine_arch());
    // The match is exact, byte for byte: a comment with an extra space or a "v" before the version
    // fails.
    if (*comment != expected)
        return Error { "アップデートの署名を確認できません: 署名が提供されたバージョンのものではありません（署名: "
            + *comment + "、必要: " + expected + "）" };
    return {};
}

Package::Package(std::filesystem::path path, UniqueFd lock) : m_path(std::move(path)), m_lock(std::move(lock)) {}
// The moved-from package gets an empty path, so its destructor unlinks nothing.
Package::Package(Package&& other) noexcept : m_path(std::exchange(other.m_path, {})), m_lock(std::move(other.m_lock)) {}
Package& Package::operator=(Package&& other) noexcept {
    if (this != &other) {
        // The file this package held is removed first, before it takes the other's.
        remove();
        m_path = std::exchange(other.m_path, {});
        m_lock = std::move(other.m_lock);
    }
    return *this;
}
Package::~Package() { remove(); }

// The name goes while the lock is still held: a sweep never finds the file unlocked.
void Package::remove() {
    // A failed unlink is ignored; the path and the lock are cleared regardless.
    if (!m_path.empty()) ::unlink(m_path.c_str());
    m_path.clear();
    m_lock.reset();
}

Result<Package> download(Offer const& offer, Options const& options, DownloadEvents const& events) {
    // The offer's URL is checked again here, so an Offer built by hand cannot reach plain http
    // either.
    if (auto allowed = check_update_url(offer.url, options.allow_loopback_http); !allowed) return allowed.error();
    auto key = trusted_key(options);
    if (!key) return key.error();
    // A folder the install cannot write fails now, before the whole package is fetched.
    {
        // The probe file is unlinked while its fd is still open and locked; the fd closes at the
        // end of the block.
        std::string probe;
        auto writable = create_install_file(options.executable, probe);
        if (!writable) return writable.error();
        ::unlink(probe.c_str());
    }

    std::string name;
    // The package file goes in the temporary folder under the staging stem, where
    // remove_stale_files finds it if the process dies.
    auto created = detail::create_locked(env::temp_dir(), detail::staging_stem(), name);
    if (!created) return download_error(name + ": " + created.error().message);
    int const fd = created->get();
    // From here the Package owns the file: every early return below destroys it and so unlinks the
    // partial download.
    Package package { std::filesystem::path(name), std::move(*created) };

    auto client = http::Client::create({ "", options.download_timeout, MAX_PACKAGE_BYTES, http::Redirects::Refuse });
    if (!client) return download_error(client.error().message);
    // Stays 0 when the head gives no length, and 0 is then reported as unknown; an announced
    // length of zero is reported the same way.
    std::uint64_t announced = 0;
    bool started = false;
    std::optional<Error> write_error;
    // Sends started at most once: at the first body chunk, or after the transfer when the body was
    // empty, so listeners always get started before finished.
    auto start_once = [&] {
        if (started) return;
        started = true;
        if (events.started) events.started(announced > 0 ? std::optional<std::uint64_t>(announced) : std::nullopt);
    };
    http::Request request;
    request.url = offer.url;
    request.headers = { { "Accept", "application/octet-stream" } };
    // Records the length from the head and lets the transfer go on; the status is checked after
    // send, not here.
    request.on_head = [&](long, std::uint64_t length) {
        announced = length;
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        start_once();
        // Returning false stops accepting data; the write error is kept and reported ahead of
        // whatever failure the client gives.
        if (auto written = write_all(fd, chunk); !written) {
            write_error = written.error();
            return false;
        }
        if (events.progress) events.progress(chunk.size());
        return true;
    };
    auto const outcome = client->send(request);
    if (write_error) return download_error(name + ": " + write_error->message);
    if (outcome.failure) {
        if (outcome.failure->kind == http::Failure::Kind::TooLarge) return download_error("ファイルが大きすぎます");
        return download_error(outcome.failure->text);
    }
    // A non-200 reply is refused after its body has been written to the file; the file goes with
    // the Package.
    if (outcome.reply->status != 200)
        return download_error("サーバーの応答が HTTP " + std::to_string(outcome.reply->status) + " でした");
    // The data is synced to disk before finished is sent.
    if (::fsync(fd) != 0) return download_error(name + ": " + system_error(errno));
    start_once();
    if (events.finished) events.finished();

    // The whole file is read back and verified in memory; a package that fails verification is
    // removed with the Package on return.
    auto bytes = read_whole(package.path());
    if (!bytes) return download_error(bytes.error().message);
    if (auto verified = verify_package(*bytes, offer, *key); !verified) return verified.error();
    return package;
}

Result<void> install(Package const& package, Offer const& offer, Options const& options) {
    auto key = trusted_key(options);
    if (!key) return key.error();
    // What is written is exactly what was verified here, not the file as it may be later.
    auto bytes = read_whole(package.path());
    if (!bytes) return install_error(bytes.error().message);
    if (auto verified = verify_package(*bytes, offer, *key); !verified) return verified.error();

    std::filesystem::path const target = options.executable;
    std::filesystem::path const folder = detail::folder_of(target);
    mode_t mode = 0755;
    // The new file keeps the permission bits of the current executable; when stat fails, for
    // example because the target does not exist, 0755 is used.
    if (struct stat current {}; ::stat(target.c_str(), &current) == 0) mode = current.st_mode & 0777;

    // An earlier install that was killed may have left a whole copy here, and its space.
    detail::remove_stale(folder, detail::install_stem(target));
    std::string name;
    auto created = create_install_file(target, name);
    if (!created) return created.error();
    UniqueFd fd = std::move(*created);
    // Unlinks the half-written file before closing its fd, so it is never left under its name
    // unlocked.
    auto discard = [&](std::string cause) {
        ::unlink(name.c_str());
        fd.reset();
        return install_error(std::move(cause));
    };
    // Writes the bytes verified above, not the package file read again.
    if (auto written = write_all(fd.get(), *bytes); !written) return discard(name + ": " + written.error().message);
    if (::fchmod(fd.get(), mode) != 0) return discard(name + ": " + system_error(errno));
    if (::fsync(fd.get()) != 0) return discard(name + ": " + system_error(errno));
    // rename replaces the target in one step, so the path names either the old or the whole new
    // executable; on failure the new file is discarded.
    if (::rename(name.c_str(), target.c_str()) != 0) return discard(target.string() + ": " + system_error(errno));
    // After the rename the temporary name is gone, so dropping the lock leaves nothing to sweep.
    fd.reset();
    // The rename itself reaches the disk with the folder.
    if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    // A failing directory open or fsync is not reported; the install counts as done once the
    // rename succeeded.
    return {};
}

std::vector<std::filesystem::path> remove_stale_files(Options const& options) {
    // The temporary folder is always swept; the folder beside the executable only when one is
    // configured.
    auto removed = detail::remove_stale(env::temp_dir(), detail::staging_stem());
    if (!options.executable.empty()) {
        auto beside = detail::remove_stale(detail::folder_of(options.executable), detail::install_stem(options.executable));
        removed.insert(removed.end(), beside.begin(), beside.end());
    }
    return removed;
}

}
