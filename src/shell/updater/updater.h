#pragma once
// The shell's updater: asks the update server for a newer version, downloads the signed
// executable, checks its minisign signature and puts it in place of the running one.
//
// Update server answer to GET <endpoint>: 204 (no update), or 200 with the JSON object
// {"version", "notes", "pub_date", "url", "signature"}; "url" names the new executable itself
// and "signature" is the base64 of its minisign signature file.
#include "core/result.h"
#include "core/unique_fd.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::shell::updater {

struct Options {
    std::string endpoint;         // with {{target}}, {{arch}} and {{current_version}}
    std::string public_key;       // base64 of a minisign public-key file
    std::string current_version;  // "0.1.7"
    std::filesystem::path executable;  // the file an install replaces
    // Test builds only: http to 127.0.0.1, ::1 or localhost is accepted beside https.
    bool allow_loopback_http = false;
    std::chrono::milliseconds check_timeout { std::chrono::seconds(30) };
    std::chrono::milliseconds download_timeout { std::chrono::minutes(30) };
};

// Serves "plugin:updater|check", "|download", "|install" and "|download_and_install".
void register_commands(Options options);

// ---- The pieces, each usable on its own ----

// An update the server offered: a version newer than the running one.
struct Offer {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of the .minisig file
    nlohmann::ordered_json raw;  // the server's whole answer
};

// The operating system as the endpoint and the signed comment name it.
inline constexpr char const* TARGET = "linux";

// https only, or loopback http when allowed; the error names the URL.
Result<void> check_update_url(std::string_view url, bool allow_loopback_http);
// The endpoint with its placeholders filled.
std::string endpoint_url(std::string endpoint, std::string_view target, std::string_view arch, std::string_view version);
// The processor architecture as the kernel names it ("x86_64", "aarch64").
std::string machine_arch();

// Asks the server; nothing when it offers no newer version.
Result<std::optional<Offer>> check(Options const& options);
// Reads a server answer (status and body) against the running version.
Result<std::optional<Offer>> read_answer(long status, std::string_view body, std::string_view current_version);

// Semantic versions ("1.2.3", "v1.2.3-rc.1+build"): negative, zero or positive like strcmp;
// nothing when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct PublicKey {
    std::uint8_t key_id[8] {};
    std::uint8_t key[32] {};
};
// From the base64 of a minisign public-key file (comment line, key line).
Result<PublicKey> parse_public_key(std::string_view base64_file);
// Verifies `data` against a minisign signature file given as base64 (the pre-hashed and the
// legacy form, the key id, the trusted comment's global signature). Gives the trusted comment.
Result<std::string> verify_signature(std::string_view data, std::string_view signature_base64, PublicKey const& key);

// The trusted comment a release is signed with (minisign -t): "nolu <version> linux <arch>",
// for example "nolu 0.2.0 linux x86_64", the version without a leading "v".
std::string release_comment(std::string_view version, std::string_view arch);
// Verifies a package for `offer`: the signature, then that its trusted comment is the
// release_comment of the offered version and this machine's architecture.
Result<void> verify_package(std::string_view bytes, Offer const& offer, PublicKey const& key);

// Download progress: the announced length first (nothing when unknown), then each piece.
struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk_length)> progress;
    std::function<void()> finished;
};

// The downloaded package in a private (0600) file, held locked while it lives and removed when
// the last copy goes.
class Package {
public:
    Package(std::filesystem::path path, UniqueFd lock);
    Package(Package&&) noexcept;
    Package& operator=(Package&&) noexcept;
    Package(Package const&) = delete;
    Package& operator=(Package const&) = delete;
    ~Package();
    std::filesystem::path const& path() const { return m_path; }

private:
    void remove();
    std::filesystem::path m_path;
    UniqueFd m_lock;
};

// Downloads the offer's executable into a private file and checks its signature. Checks first
// that an install could write beside `options.executable`, so nothing is fetched in vain.
Result<Package> download(Offer const& offer, Options const& options, DownloadEvents const& events = {});
// Checks the package's signature again and replaces `options.executable` with it atomically
// (written beside it, synced, renamed over it). What an install cut short left beside it goes
// first.
Result<void> install(Package const& package, Offer const& offer, Options const& options);

// Removes what updates cut short left behind: downloaded packages ("nolu-update-XXXXXX" in the
// temporary folder) and new executables (".<program>.update-XXXXXX" beside
// `options.executable`); only regular files of this user that no update holds. Gives the paths
// removed.
std::vector<std::filesystem::path> remove_stale_files(Options const& options);

}
