/*
 * Tests downloading and installing the engine archive into a data directory that already holds a
 * working old engine. The archive comes from a loopback server reached through NOLU_API_BASE. The
 * cases check that the GPU package is refused, and that digest mismatches, unreadable or escaping
 * archives, and planted links or FIFOs leave the old engine and outside files untouched. A good
 * archive replaces the bin folder, with normalized modes, and a second engine download during a
 * running one is refused. The archive is fetched into TMPDIR under a .part name and kept under its
 * .zip name after a failure.
 */
#include "download/download.h"

#include "download_home.h"
#include "core/process.h"
#include "engine/engine.h"
#include "storage/event_log.h"
#include "support/http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace nolu::download {
namespace {

namespace fs = std::filesystem;
using test::DownloadHome;
using test::HttpRoute;
using test::HttpServer;
using test::RecordingAppHandle;
using test::Route;
using test::ZipEntry;

// The path the engine download requests under the API base; the server answers only here.
constexpr char ARCHIVE_PATH[] = "/downloads/engine/whisper-v1.9.1-linux-x64.zip";
constexpr char VERIFICATION_ERROR[] = "ダウンロードした認識エンジンの検証に失敗しました（SHA-256 が一致しません）";

// A data directory holding a working old engine, and a server with the engine archive.
struct EngineSite {
    DownloadHome home;
    HttpServer server;
    RecordingAppHandle app;

    EngineSite() {
        // The old engine is written before any request, so each test can show it is still the one
        // found afterwards.
        test::write_script(home.data() / "bin" / "whisper-cli", "#!/bin/sh\necho old engine\n");
        // Points the code under test at this server through the environment.
        home.env().set("NOLU_API_BASE", server.url());
    }
    void serve(std::string const& archive, std::size_t chunk_size = 0, double chunk_delay = 0) {
        server.set_routes({ Route(archive).path(ARCHIVE_PATH).chunks(chunk_size, chunk_delay) });
    }
    fs::path archive_in_tmp() const { return home.tmp() / "nolu-whisper-v1.9.1-linux-x64.zip"; }
    fs::path partial_in_tmp() const { return home.tmp() / "nolu-whisper-v1.9.1-linux-x64.part"; }
    // True when the engine lookup still resolves to bin/whisper-cli and that file still holds the
    // old script byte for byte.
    bool old_engine_works() const {
        return engine::find_engine_binary() == home.data() / "bin" / "whisper-cli"
            && test::read_file(home.data() / "bin" / "whisper-cli") == "#!/bin/sh\necho old engine\n";
    }
    // Names in the data directory other than the engine folder and the models.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(home.data()))
            if (entry.path().filename() != "bin" && entry.path().filename() != "models")
                names.push_back(entry.path().filename().string());
        return names;
    }
};

// lstat reports a link itself rather than its target. The mask keeps permission, setuid, setgid
// and sticky bits and drops the file type. If lstat fails, the zeroed struct yields 0.
unsigned mode_of(fs::path const& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Upper-cases ASCII letters; the cast to unsigned char keeps toupper defined for bytes above 0x7F.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(DownloadEngine, TheGpuPackageIsRefusedWithoutFetching) {
    EngineSite site;
    // The second argument asks for the GPU package, which is refused before any request.
    auto const done = download_engine(site.app, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Linux 版の GPU(CUDA) パッケージは現在準備中です。CPU版をお使いください。");
    EXPECT_TRUE(site.server.requests().empty());
    EXPECT_TRUE(site.old_engine_works());
}

TEST(DownloadEngine, AnArchiveThatFailsVerificationIsNotUnpacked) {
    EngineSite site;
    // This archive's digest is not the one download_engine expects, so verification fails after a
    // full download.
    std::string const archive = test::make_zip({ { "whisper-cli", test::STAND_IN_ENGINE, 0755 } });
    site.serve(archive);
    auto const done = download_engine(site.app, false);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, VERIFICATION_ERROR);
    ASSERT_EQ(site.server.requests().size(), 1u);
    EXPECT_EQ(site.server.requests()[0].path, ARCHIVE_PATH);
    EXPECT_EQ(test::read_file(site.archive_in_tmp()), archive);
    // The kept archive is readable and writable by its owner only.
    EXPECT_EQ(mode_of(site.archive_in_tmp()), 0600u);
    EXPECT_TRUE(site.old_engine_works());
    auto const progress = nlohmann::json::parse(site.app.payloads("download-progress").at(0));
    EXPECT_EQ(progress.at("kind"), "engine-cpu");
    EXPECT_EQ(progress.at("label"), "認識エンジン");
}

TEST(InstallEngine, UnpacksTheArchiveWhereTheRunnerFindsTheEngine) {
    struct Case { char const* name; std::vector<ZipEntry> entries; fs::path engine; fs::path library; };
    // Both layouts must work: the engine at the archive's top or one folder down. Entry modes
    // differ from the results: 0775 and 0700 become 0755, while 0600 and 0666 become 0644.
    Case const cases[] = {
        { "at the top", { { "whisper-cli", test::STAND_IN_ENGINE, 0775 }, { "libwhisper.so.1", "lib", 0600 } },
            "whisper-cli", "libwhisper.so.1" },
        { "one folder down", { { "whisper-v1.9.1/", "", 0755, ZipEntry::Kind::Folder },
              { "whisper-v1.9.1/whisper-cli", test::STAND_IN_ENGINE, 0700 }, { "whisper-v1.9.1/libggml.so", "lib", 0666 } },
            "whisper-v1.9.1/whisper-cli", "whisper-v1.9.1/libggml.so" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSite site;
        // A file of the old engine that no archive contains.
        test::write_file(site.home.data() / "bin" / "main", "an old file of the old engine");
        std::string const archive = test::make_zip(c.entries);
        site.serve(archive);
        // The expected digest is compared without regard to letter case.
        auto const done = install_engine(site.app, engine_url(api_base()), upper(test::sha256_hex(archive)));
        ASSERT_TRUE(done) << done.error().message;

        fs::path const bin = site.home.data() / "bin";
        EXPECT_EQ(engine::find_engine_binary(), bin / c.engine);
        EXPECT_FALSE(fs::exists(bin / "main"));   // the folder was replaced whole
        EXPECT_EQ(mode_of(bin / c.engine), 0755u);
        EXPECT_EQ(mode_of(bin / c.library), 0644u);
        test::write_file(site.home.data() / "models" / "ggml-base.bin", "model");
        // engine_check prints to stdout; the capture checks that its readiness line names the CPU
        // backend and the unpacked binary.
        testing::internal::CaptureStdout();
        engine::engine_check("base");
        EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("[whisper] 準備OK  backend=CPU  bin=" + (bin / c.engine).string()));
        auto const resolved = engine::resolve_engine("base");
        ASSERT_TRUE(resolved) << resolved.error().message;
        // Runs the resolved executable to show the unpacked script kept its content and can run;
        // on failure the error text is compared instead, so the mismatch shows it.
        auto const ran = process::output_text(test::command(resolved->executable.string()));
        EXPECT_EQ(ran.has_value() ? *ran : ran.error().message, "stand-in engine\n");

        EXPECT_FALSE(fs::exists(site.archive_in_tmp()));
        EXPECT_TRUE(site.strays().empty());
        auto const events = storage::recent_events();
        // The install line is logged last, right after the digest line of the downloaded archive.
        EXPECT_EQ(events.back(), "download: whisper 認識エンジン を導入");
        EXPECT_EQ(events.at(events.size() - 2), "download: 認識エンジン sha256=" + test::sha256_hex(archive));
    }
}

TEST(InstallEngine, ARefusedArchiveKeepsTheOldEngineAndWritesNothingOutside) {
    // The pid keeps the outside name distinct between test processes sharing /tmp.
    std::string const outside_name = "nolu-outside-" + std::to_string(::getpid());
    fs::path const absolute = fs::path("/tmp") / outside_name;
    struct Case { char const* name; std::string archive; std::string error_start; };
    std::vector<Case> const cases = {
        { "not a zip", "PK\x03\x04 this is no archive", "zipを読めません: " },
        { "parent folder", test::make_zip({ { "whisper-cli", "x", 0755 }, { "../" + outside_name, "evil" } }),
            "zipの展開に失敗: フォルダの外を指す項目は展開しません: ../" },
        { "deeper parent folder", test::make_zip({ { "a/../../" + outside_name, "evil" } }), "zipの展開に失敗: " },
        { "absolute path", test::make_zip({ { "whisper-cli", "x", 0755 }, { absolute.string(), "evil" } }),
            "zipの展開に失敗: 絶対パスの項目は展開しません: /" },
        { "symbolic link", test::make_zip({ { "whisper-cli", "x", 0755 }, { "out", "/tmp", 0777, ZipEntry::Kind::Link },
              { "out/" + outside_name, "evil" } }), "zipの展開に失敗: シンボリックリンクの項目は展開しません: out" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSite site;
        site.serve(c.archive);
        // The archive's true digest is passed, so any refusal comes from reading or unpacking, not
        // from verification.
        auto const done = install_engine(site.app, engine_url(api_base()), test::sha256_hex(c.archive));
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().message.starts_with(c.error_start)) << done.error().message;
        EXPECT_TRUE(site.old_engine_works());
        EXPECT_TRUE(site.strays().empty());
        EXPECT_EQ(test::read_file(site.archive_in_tmp()), c.archive);
        // The planted name must appear in none of the places a relative or absolute escape could
        // reach.
        for (fs::path const& place : { site.home.home(), site.home.tmp(), fs::path("/tmp"), fs::temp_directory_path() })
            EXPECT_FALSE(fs::exists(place / outside_name)) << place;
        EXPECT_FALSE(fs::exists(site.home.data() / outside_name));
    }
}

// Rewrites the partial archive with other bytes once the whole body has been received and hashed,
// as something else writing to the file before it is unpacked would.
class ArchiveSwappingAppHandle final : public AppHandle {
public:
    ArchiveSwappingAppHandle(fs::path partial, std::string replacement)
        : m_partial(std::move(partial)), m_replacement(std::move(replacement)) {}
    void emit_json(std::string_view event, std::string payload_json) override {
        // Other events, and progress below 100, pass through untouched.
        if (event != "download-progress" || nlohmann::json::parse(payload_json).at("percent") != 100) return;
        test::write_file(m_partial, m_replacement);
        swapped = true;
    }
    bool swapped = false;

private:
    fs::path m_partial;
    std::string m_replacement;
};

TEST(InstallEngine, AnArchiveChangedAfterItsDigestIsNotUnpacked) {
    EngineSite site;
    std::string const archive = test::make_zip({ { "whisper-cli", test::STAND_IN_ENGINE, 0755 } });
    // Same layout with a different script, so only the digest tells the two archives apart.
    std::string const other = test::make_zip({ { "whisper-cli", "#!/bin/sh\necho other engine\n", 0755 } });
    site.serve(archive);
    ArchiveSwappingAppHandle app(site.partial_in_tmp(), other);
    auto const done = install_engine(app, engine_url(api_base()), test::sha256_hex(archive));
    // Without the swap the test would pass without exercising the check on the file that is
    // unpacked.
    ASSERT_TRUE(app.swapped);
    ASSERT_FALSE(done);
    // The replaced bytes fail verification even though the streamed bytes matched, so the check
    // covers what is unpacked.
    EXPECT_EQ(done.error().message, VERIFICATION_ERROR);
    EXPECT_TRUE(site.old_engine_works());
    EXPECT_TRUE(site.strays().empty());
}

TEST(DownloadEngine, SomethingPlantedUnderTheArchiveNamesIsNeverFollowed) {
    enum class Planted { Symlink, HardLink, Fifo };
    struct Case { char const* name; bool at_partial; Planted planted; std::string error; };
    Case const cases[] = {
        { "link at the partial file", true, Planted::Symlink, "ファイルを作れません: シンボリックリンクは使いません: " },
        // The user's own file under a second name: writing through it would replace its bytes.
        { "hard link at the partial file", true, Planted::HardLink, "ファイルを作れません: ハードリンクには書き込みません: " },
        { "FIFO at the partial file", true, Planted::Fifo, "ファイルを作れません: " },   // and no wait for a reader
        { "link at the archive", false, Planted::Symlink, VERIFICATION_ERROR },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSite site;
        site.serve(test::make_zip({ { "whisper-cli", test::STAND_IN_ENGINE, 0755 } }));
        test::TempDir victim_dir;
        fs::path const victim = victim_dir / "victim";
        test::write_file(victim, "precious");
        // Plants either at the .part name the download writes to or at the final .zip name.
        fs::path const planted = c.at_partial ? site.partial_in_tmp() : site.archive_in_tmp();
        switch (c.planted) {
        case Planted::Symlink: fs::create_symlink(victim, planted); break;
        case Planted::HardLink: fs::create_hard_link(victim, planted); break;
        // mkfifo must succeed, or the case would test nothing.
        case Planted::Fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0); break;
        }

        auto const done = download_engine(site.app, false);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().message.starts_with(c.error)) << done.error().message;
        // Whatever the error, the victim keeps its bytes.
        EXPECT_EQ(test::read_file(victim), "precious");
        EXPECT_TRUE(site.old_engine_works());
        if (!c.at_partial) {
            EXPECT_FALSE(fs::is_symlink(planted));   // replaced by the download itself
        }
    }
}

TEST(DownloadEngine, ASecondEngineDownloadWhileOneRunsIsRefusedAtOnce) {
    EngineSite site;
    std::string const archive = test::make_zip({ { "whisper-cli", std::string(2000, 'x'), 0755 } });
    // The archive is sent in 200-byte chunks with 0.1 s delays, and the second call starts only
    // after the first progress event.
    site.serve(archive, 200, 0.1);
    std::optional<Result<void>> first;
    // The first download runs on its own thread; first is read only after join.
    std::thread running([&] { first.emplace(download_engine(site.app, false)); });
    ASSERT_TRUE(site.app.wait_for("download-progress"));
    auto const second = download_engine(site.app, false);
    running.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "すでにダウンロード中です: 認識エンジン");
    EXPECT_EQ(first->error().message, VERIFICATION_ERROR);   // the first ran to its end
    // Only the first download reached the server.
    EXPECT_EQ(site.server.requests().size(), 1u);
    EXPECT_EQ(test::read_file(site.archive_in_tmp()), archive);
}

}
}
