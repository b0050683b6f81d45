// download_engine: the archive from the maker's server, verified, installed as "bin".
#include "download.h"
#include "internal.h"

#include "config/config.h"
#include "core/env.h"
#include "storage/event_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace nolu::download {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Compares letters without regard to case, so an uppercase expected digest still matches the
// lowercase digits of Sha256::hex; strings of different length never match.
bool same_digest(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

Error verification_failed() { return Error { "ダウンロードした認識エンジンの検証に失敗しました（SHA-256 が一致しません）" }; }

}

Result<void> download_engine(AppHandle& app, bool gpu) {
    if (gpu) return Error { "Linux 版の GPU(CUDA) パッケージは現在準備中です。CPU版をお使いください。" };
    return install_engine(app, engine_url(api_base()), ENGINE_SHA256);
}

Result<void> install_engine(AppHandle& app, std::string const& url, std::string_view expected_sha256) {
    // The file name is the URL's last path segment: ".../a.zip" gives "nolu-a.zip" in the temp
    // folder; with no '/', rfind's npos plus one wraps to 0 and the whole URL is used.
    std::string const archive_name = url.substr(url.rfind('/') + 1);
    fs::path const archive_path = fs::path(env::temp_dir()) / ("nolu-" + archive_name);
    // The claim is keyed on the temporary archive path, so two installs of the same URL never
    // write one ".part" file together; it is released at every return.
    auto claim = DestinationClaim::take(archive_path, ENGINE_LABEL);
    if (!claim) return claim.error();

    auto digest = download_file(DownloadJob { archive_path, "engine-cpu", ENGINE_LABEL, url }, app);
    if (!digest) return digest.error();
    if (!same_digest(*digest, expected_sha256)) return verification_failed();

    // Reopened under the same owner and no-link rules and hashed again from that descriptor, so
    // the descriptor handed to install_archive holds the bytes that matched.
    auto archive = open_owned_for_reading(archive_path);
    if (!archive) return Error { "zipを開けません: " + archive.error().message };
    // What is unpacked is what was verified, even if the name was swapped in between.
    auto opened_digest = sha256_of(archive->get());
    if (!opened_digest) return Error { "zipを開けません: " + opened_digest.error().message };
    if (!same_digest(*opened_digest, expected_sha256)) return verification_failed();

    // The descriptor is taken over; on failure the archive stays in the temp folder and the error
    // goes back unchanged.
    if (auto installed = install_archive(std::move(archive).value(), config::config_dir() / "bin"); !installed)
        return installed;

    // A failed removal is ignored, since the engine is already in place.
    std::error_code ignored;
    fs::remove(archive_path, ignored);
    storage::record_event(fmt::format("download: whisper {} を導入", ENGINE_LABEL));
    return {};
}

}
