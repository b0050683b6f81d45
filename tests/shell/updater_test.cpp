// The updater against a loopback update server, with keys made by the real minisign.
#include "shell/updater/updater.h"

#include "support/http_server.h"
#include "support/minisign.h"
#include "support/small_disk.h"
#include "support/support.h"

#include "core/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <cctype>
#include <charconv>
#include <cstdint>

namespace nolu::test {
namespace {

namespace updater = shell::updater;

// Both programs are small shell scripts, so an install can be checked by comparing the
// executable's bytes.
constexpr char const* OLD_PROGRAM = "#!/bin/sh\necho old\n";
constexpr char const* NEW_PROGRAM = "#!/bin/sh\necho 'new program 0.2.0'\n";

// The JSON is what check parses into an Offer: version, notes, pub_date, url and signature.
std::string answer_json(std::string const& version, std::string const& url, std::string const& signature) {
    return nlohmann::json { { "version", version }, { "notes", "速くなりました" }, { "pub_date", "2026-12-01T10:00:00Z" },
        { "url", url }, { "signature", signature } }
        .dump();
}

// The trusted comment of the README's signing recipe.
std::string release(std::string const& version) { return "nolu " + version + " linux " + updater::machine_arch(); }

// Only the permission bits are kept, so a 0600 file reads 0600 and not as a file type. If stat
// fails, info stays zeroed and the result is 0.
unsigned mode_of(fs::path const& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Only file names are returned, in directory order, so callers compare against empty or one-entry
// lists.
std::vector<fs::path> entries_of(fs::path const& folder) {
    std::vector<fs::path> entries;
    for (auto const& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
    return entries;
}

// Members are initialised in the order they are declared. dir must stay above key, other_key,
// executable and package, because their initialisers build paths from it.
class UpdaterTest : public testing::Test {
protected:
    // Downloads are staged in dir/tmp, which lets the tests check that a refused download leaves
    // it empty. The executable starts as OLD_PROGRAM, and the package file holds the NEW_PROGRAM
    // bytes that get signed.
    UpdaterTest() : key(dir / "key"), other_key(dir / "other-key") {
        env.set("TMPDIR", (dir / "tmp").string());
        fs::create_directories(dir / "tmp");
        write_script(executable, OLD_PROGRAM);
        write_file(package, NEW_PROGRAM);
        // After expansion the endpoint is /api/update/linux/<arch>/0.1.7, the route that serve()
        // answers.
        options.endpoint = server.url("/api/update/{{target}}/{{arch}}/{{current_version}}");
        options.public_key = key.public_key_base64();
        options.current_version = "0.1.7";
        options.executable = executable;
        options.allow_loopback_http = true;
    }

    // The server offers `version` with `signature` over `served` (the package bytes).
    void serve(std::string const& version, std::string const& signature, std::string const& served = NEW_PROGRAM) {
        // The signature is always made over the package file, while the package route serves
        // `served`. Passing different bytes lets a test serve a package that no longer matches its
        // signature.
        server.set_routes({
            { "GET", "/api/update/linux/" + updater::machine_arch() + "/0.1.7", 200, { { "Content-Type", "application/json" } },
                answer_json(version, server.url("/releases/nolu-0.2.0"), signature) },
            { "GET", "/releases/nolu-0.2.0", 200, { { "Content-Type", "application/octet-stream" } }, served, 0, 7 },
        });
    }

    // Each failure is recorded as a test failure, and a default Offer is returned, so the calling
    // test goes on and fails at its next step instead of dereferencing an empty result.
    updater::Offer offered() {
        auto offer = updater::check(options);
        EXPECT_TRUE(offer) << (offer ? "" : offer.error().message);
        EXPECT_TRUE(offer && *offer);
        return offer && *offer ? **offer : updater::Offer {};
    }

    TempDir dir;
    ScopedEnv env;
    MinisignKey key;
    MinisignKey other_key;
    HttpServer server;
    fs::path const executable = dir / "app" / "nolu";
    fs::path const package = dir / "nolu-0.2.0";
    updater::Options options;
};

TEST_F(UpdaterTest, SignedPackageInstallsInPlaceOfTheExecutable) {
    // The executable is rewritten at the start of each round, because the previous round installed
    // the new program over it.
    for (bool const legacy : { false, true }) {
        SCOPED_TRACE(legacy ? "legacy signature" : "pre-hashed signature");
        write_script(executable, OLD_PROGRAM);
        serve("0.2.0", key.sign(package, release("0.2.0"), legacy));

        updater::Offer const offer = offered();
        EXPECT_EQ(offer.version, "0.2.0");
        EXPECT_EQ(offer.current_version, "0.1.7");
        EXPECT_EQ(offer.notes, "速くなりました");
        EXPECT_EQ(offer.pub_date, "2026-12-01T10:00:00Z");
        EXPECT_EQ(offer.raw["url"], server.url("/releases/nolu-0.2.0"));

        // announced stays empty unless the length callback runs. finished counts calls, so a
        // doubled Finished would fail the check below.
        std::optional<std::uint64_t> announced;
        std::uint64_t received = 0;
        int finished = 0;
        updater::DownloadEvents events {
            [&](std::optional<std::uint64_t> length) { announced = length; },
            [&](std::uint64_t chunk) { received += chunk; },
            [&] { ++finished; },
        };
        auto downloaded = updater::download(offer, options, events);
        ASSERT_TRUE(downloaded) << downloaded.error().message;
        EXPECT_EQ(announced, std::string(NEW_PROGRAM).size());
        EXPECT_EQ(received, std::string(NEW_PROGRAM).size());
        EXPECT_EQ(finished, 1);
        // The staged file sits in TMPDIR with mode 0600 until it is installed or dropped.
        fs::path const held = downloaded->path();
        EXPECT_EQ(held.parent_path(), dir / "tmp");
        EXPECT_EQ(mode_of(held), 0600u);

        // install replaces the executable in place with mode 0755 and leaves no staging file
        // beside it.
        auto installed = updater::install(*downloaded, offer, options);
        ASSERT_TRUE(installed) << installed.error().message;
        EXPECT_EQ(read_file(executable), NEW_PROGRAM);
        EXPECT_EQ(mode_of(executable), 0755u);
        EXPECT_EQ(entries_of(executable.parent_path()), std::vector<fs::path> { "nolu" });  // nothing left beside it

        { [[maybe_unused]] auto gone = std::move(*downloaded); }
        EXPECT_FALSE(fs::exists(held));
    }
    // Requests pile up over both rounds, and the first one is the check against the expanded
    // endpoint.
    auto const requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, "/api/update/linux/" + updater::machine_arch() + "/0.1.7");
}

TEST_F(UpdaterTest, PackagesThatDoNotVerifyLeaveTheExecutableUntouched) {
    std::string const good = key.sign(package, release("0.2.0"));
    // The decoded text is the minisign signature file. The replaced text has the same length as
    // the original (ten characters for ten), so only the global signature over the comment stops
    // matching.
    std::string const decoded = base64_decode(good);
    std::string tampered_comment = decoded;
    tampered_comment.replace(tampered_comment.find("nolu 0.2.0"), 10, "nolu 0.2.1");
    std::string changed_byte = NEW_PROGRAM;
    // Flipping one bit in the served copy leaves the signature valid for the file on disk but not
    // for the bytes downloaded.
    changed_byte[12] ^= 0x01;
    // The file is cut just before its "trusted comment:" line, which leaves only the untrusted
    // part and the file signature.
    std::string stripped_comment = decoded.substr(0, decoded.find("trusted comment:"));

    struct Case {
        char const* name;
        std::string signature;
        std::string served;
        char const* error;
    } const cases[] = {
        { "one byte changed", good, changed_byte, "署名がファイルと一致しません" },
        { "another key", other_key.sign(package, release("0.2.0")), NEW_PROGRAM, "別の鍵による署名です" },
        { "tampered trusted comment", base64_encode(tampered_comment), NEW_PROGRAM, "信頼済みコメントの署名が一致しません" },
        { "no trusted comment", base64_encode(stripped_comment), NEW_PROGRAM, "minisign の署名ファイルではありません" },
        { "signature not base64", "%%%", NEW_PROGRAM, "署名が base64 ではありません" },
    };
    // Every case must fail at download with the common prefix plus its own reason, leave the
    // executable alone and delete the staged bytes.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        serve("0.2.0", c.signature, c.served);
        auto downloaded = updater::download(offered(), options);
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error().message, std::string("アップデートの署名を確認できません: ") + c.error);
        EXPECT_EQ(read_file(executable), OLD_PROGRAM);
        EXPECT_TRUE(entries_of(dir / "tmp").empty());  // the refused download is gone
    }
}

TEST_F(UpdaterTest, TheSignedCommentMustNameTheOfferedVersionAndThisMachine) {
    // The architecture is picked to differ from this machine's.
    std::string const other_arch = updater::machine_arch() == "aarch64" ? "x86_64" : "aarch64";
    // Only an exact "nolu <version> linux <arch>" comment passes. A leading v on the offered
    // version is dropped before comparing, and any extra or missing word is refused.
    struct Case {
        char const* name;
        std::string offered;
        std::string comment;
        bool installs;
    } const cases[] = {
        { "the offered version", "9.0.0", release("9.0.0"), true },
        { "offered with a leading v", "v9.0.0", release("9.0.0"), true },
        { "an old release offered as newer", "9.0.0", release("0.2.0"), false },
        { "another architecture", "9.0.0", "nolu 9.0.0 linux " + other_arch, false },
        { "another system", "9.0.0", "nolu 9.0.0 windows " + updater::machine_arch(), false },
        { "the version alone", "9.0.0", "nolu 9.0.0", false },
        { "something after it", "9.0.0", release("9.0.0") + " beta", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_script(executable, OLD_PROGRAM);
        serve(c.offered, key.sign(package, c.comment));
        updater::Offer const offer = offered();
        auto downloaded = updater::download(offer, options);
        if (c.installs) {
            ASSERT_TRUE(downloaded) << downloaded.error().message;
            auto installed = updater::install(*downloaded, offer, options);
            ASSERT_TRUE(installed) << installed.error().message;
            EXPECT_EQ(read_file(executable), NEW_PROGRAM);
            continue;
        }
        ASSERT_FALSE(downloaded);
        // The message quotes the signed comment and the one required, built from the offered
        // 9.0.0. In the "old release" case it reads "…0.2.0 linux …" against "…9.0.0 linux …".
        EXPECT_EQ(downloaded.error().message,
            "アップデートの署名を確認できません: 署名が提供されたバージョンのものではありません（署名: " + c.comment
                + "、必要: " + release("9.0.0") + "）");
        EXPECT_EQ(read_file(executable), OLD_PROGRAM);
        EXPECT_TRUE(entries_of(dir / "tmp").empty());
    }
}

TEST_F(UpdaterTest, InstallRefusesAPackageSignedForAnotherVersion) {
    // A package fetched for one offer and installed for another: install checks the comment too.
    serve("0.2.0", key.sign(package, release("0.2.0")));
    updater::Offer const offer = offered();
    auto downloaded = updater::download(offer, options);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    // newer differs from offer only in its version, so a refusal can only come from install's own
    // comment check.
    updater::Offer newer = offer;
    newer.version = "9.0.0";
    auto installed = updater::install(*downloaded, newer, options);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().message.starts_with("アップデートの署名を確認できません: 署名が提供されたバージョンのものではありません"))
        << installed.error().message;
    EXPECT_EQ(read_file(executable), OLD_PROGRAM);
}

TEST_F(UpdaterTest, InstallChecksThePackageAgain) {
    serve("0.2.0", key.sign(package, release("0.2.0")));
    updater::Offer const offer = offered();
    auto downloaded = updater::download(offer, options);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    // Overwriting the staged file after a good download shows that install verifies the bytes
    // again instead of trusting the earlier check.
    write_file(downloaded->path(), "#!/bin/sh\necho swapped\n");
    auto installed = updater::install(*downloaded, offer, options);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "アップデートの署名を確認できません: 署名がファイルと一致しません");
    EXPECT_EQ(read_file(executable), OLD_PROGRAM);
}

TEST_F(UpdaterTest, InstallIntoAFolderItCannotWriteNamesTheFolder) {
    serve("0.2.0", key.sign(package, release("0.2.0")));
    updater::Offer const offer = offered();
    auto downloaded = updater::download(offer, options);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    // Not even root may create files in /proc.
    options.executable = "/proc/nolu";
    auto installed = updater::install(*downloaded, offer, options);
    ASSERT_FALSE(installed);
    // The message names the folder the executable would be replaced in, not the executable itself.
    EXPECT_TRUE(installed.error().message.starts_with("アップデートのインストールに失敗: /proc に書き込めません"))
        << installed.error().message;
}

// download checks that the install folder is writable before it fetches anything. No request
// reaches the package route and nothing is staged.
TEST_F(UpdaterTest, ANotWritableInstallFolderFailsBeforeTheDownload) {
    serve("0.2.0", key.sign(package, release("0.2.0")));
    updater::Offer const offer = offered();
    options.executable = "/proc/nolu";  // not even root may create files in /proc
    auto downloaded = updater::download(offer, options);
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(downloaded.error().message.starts_with("アップデートのインストールに失敗: /proc に書き込めません（"))
        << downloaded.error().message;
    auto const requests = server.requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](auto const& r) { return r.path == "/releases/nolu-0.2.0"; }));
    EXPECT_TRUE(entries_of(dir / "tmp").empty());
}

// Holds an flock on a file, as an update running elsewhere holds its file.
struct HeldLock {
    // The file is opened read-only and locked exclusive without waiting. The lock lasts as long as
    // fd stays open, which is the whole test.
    explicit HeldLock(fs::path const& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_TRUE(fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) << path;
    }
    UniqueFd fd;
};

// The cases show which files get removed. Only regular files named nolu-update-XXXXXX in TMPDIR,
// or .nolu.update-XXXXXX beside the executable, with exactly six letters or digits, go. Five or
// seven characters, a dot in the suffix, a prefix, another name or another folder are all kept.
TEST_F(UpdaterTest, StartUpRemovesOnlyTheFilesOfUpdatesCutShort) {
    fs::path const tmp = dir / "tmp";
    fs::path const app = executable.parent_path();
    // Left by kills: a package half downloaded, a whole new executable beside the old one.
    write_file(tmp / "nolu-update-a1B2c3", "half a package");
    write_script(app / ".nolu.update-Zz9yY8", NEW_PROGRAM);
    // Not ours, or in use.
    write_file(tmp / "nolu-update-held01", "an update running now");
    HeldLock const running(tmp / "nolu-update-held01");
    std::vector<fs::path> const kept_files = {
        tmp / "nolu-update-abc12", tmp / "nolu-update-abc1234", tmp / "nolu-update-ab.d12", tmp / "xnolu-update-abc123",
        tmp / "nolu-whisper-v1.9.1-linux-x64.zip", app / ".other.update-abc123", app / ".nolu.XXXXXX", app / "nolu-update-abc123",
        dir / "elsewhere",
    };
    for (auto const& path : kept_files) write_file(path, "keep");
    // A symlink, a directory and a FIFO with matching names are kept, so only regular files are
    // removed.
    fs::create_symlink(dir / "elsewhere", tmp / "nolu-update-link01");
    fs::create_directory(tmp / "nolu-update-dir123");
    ASSERT_EQ(::mkfifo((tmp / "nolu-update-fifo12").c_str(), 0600), 0);
    // Only root can give a file to another owner, so the foreign-owner case runs only under root.
    bool const root = ::geteuid() == 0;
    if (root) {  // another user's file; only root can make one
        write_file(tmp / "nolu-update-other1", "someone else's");
        ASSERT_EQ(::chown((tmp / "nolu-update-other1").c_str(), 65534, 65534), 0);
    }

    auto removed = updater::remove_stale_files(options);
    // The order of removal is not fixed, so the list is sorted before comparing.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path> { app / ".nolu.update-Zz9yY8", tmp / "nolu-update-a1B2c3" }));
    EXPECT_FALSE(fs::exists(tmp / "nolu-update-a1B2c3"));
    EXPECT_FALSE(fs::exists(app / ".nolu.update-Zz9yY8"));
    for (auto const& path : kept_files) EXPECT_EQ(read_file(path), "keep") << path;
    EXPECT_EQ(read_file(tmp / "nolu-update-held01"), "an update running now");
    EXPECT_TRUE(fs::is_symlink(tmp / "nolu-update-link01"));
    EXPECT_TRUE(fs::is_directory(tmp / "nolu-update-dir123"));
    EXPECT_TRUE(fs::is_fifo(tmp / "nolu-update-fifo12"));
    if (root) {
        EXPECT_TRUE(fs::exists(tmp / "nolu-update-other1"));
    }
    EXPECT_EQ(read_file(executable), OLD_PROGRAM);
}

TEST_F(UpdaterTest, AnUpdateUnderWayIsNotSwept) {
    std::string const signature = key.sign(package, release("0.2.0"));
    serve("0.2.0", signature);
    updater::Offer const offer = offered();
    // The package arrives in pieces; meanwhile the staging file is swept at.
    server.set_routes({ { "GET", "/releases/nolu-0.2.0", 200, {}, NEW_PROGRAM, 0, 4, 0.2 } });
    std::optional<Result<updater::Package>> downloaded;
    // The download runs on its own thread, so the sweep below runs while the staged file is still
    // being written.
    std::thread downloading([&] { downloaded.emplace(updater::download(offer, options)); });
    // dir/tmp starts empty, so its first entry is the staged file. Waiting for a non-empty size
    // makes the sweep hit a download that is under way.
    ASSERT_TRUE(wait_until([&] { return !entries_of(dir / "tmp").empty() && fs::file_size(dir / "tmp" / entries_of(dir / "tmp")[0]) > 0; }));
    EXPECT_TRUE(updater::remove_stale_files(options).empty());
    downloading.join();
    ASSERT_TRUE(*downloaded) << downloaded->error().message;

    // Downloaded and not yet installed: still in use.
    EXPECT_TRUE(updater::remove_stale_files(options).empty());
    // The staged file must still be there, or the install below would have nothing to install.
    ASSERT_TRUE(fs::exists((*downloaded)->path()));
    auto installed = updater::install(**downloaded, offer, options);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(read_file(executable), NEW_PROGRAM);
}

TEST_F(UpdaterTest, AnInstallOnAFullDiskFirstRemovesWhatAKilledInstallLeft) {
    // If the small disk cannot be mounted here, the test is skipped with the reason.
    SmallDisk disk(1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.error();
    options.executable = disk / "nolu";
    write_script(options.executable, OLD_PROGRAM);
    serve("0.2.0", key.sign(package, release("0.2.0")));
    updater::Offer const offer = offered();
    auto downloaded = updater::download(offer, options);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    // A copy of the program that a killed install left takes all the room there is.
    disk.fill();
    fs::rename(disk / ".filler", disk / ".nolu.update-q7W2eR");

    auto installed = updater::install(*downloaded, offer, options);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(read_file(options.executable), NEW_PROGRAM);
    // The leftover is gone and no staging copy remains beside the executable.
    EXPECT_EQ(entries_of(disk.path()), std::vector<fs::path> { "nolu" });
}

// Each answer makes check succeed with an empty offer. A 204 with no body counts, and so do equal
// or older versions, a pre-release of the running version (which orders below it) and a version
// differing only in build metadata.
TEST_F(UpdaterTest, AnswersWithoutANewerVersionGiveNothing) {
    struct Case {
        char const* name;
        int status;
        std::string version;
    } const cases[] = {
        { "204", 204, "" },
        { "equal", 200, "0.1.7" },
        { "equal with v", 200, "v0.1.7" },
        { "older", 200, "0.1.6" },
        { "pre-release of the running one", 200, "0.1.7-rc.1" },
        { "build metadata only", 200, "0.1.7+build.5" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_routes({ { "GET", "", c.status, {}, c.status == 204 ? "" : answer_json(c.version, server.url("/x"), "sig") } });
        auto offer = updater::check(options);
        ASSERT_TRUE(offer) << offer.error().message;
        EXPECT_FALSE(*offer);
    }
}

// Each answer must fail check with an error starting with the common prefix. Bad JSON, a list,
// missing or mistyped fields, a non-version string, a 500 and a body of 200 KiB all fail. A
// package URL over plain http to a host that is not loopback also fails, even with loopback http
// allowed.
TEST_F(UpdaterTest, MalformedAnswersAreErrors) {
    struct Case {
        char const* name;
        int status;
        std::string body;
    } const cases[] = {
        { "not JSON", 200, "{ version" },
        { "a list", 200, "[]" },
        { "no url", 200, R"({"version": "0.2.0", "signature": "x"})" },
        { "version of the wrong type", 200, R"({"version": 2, "url": "http://127.0.0.1/x", "signature": "x"})" },
        { "not a version", 200, answer_json("two", "http://127.0.0.1/x", "x") },
        { "server error", 500, "oops" },
        { "too large", 200, std::string(200 * 1024, ' ') },
        { "package over plain http elsewhere", 200, answer_json("0.2.0", "http://example.com/nolu", "x") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_routes({ { "GET", "", c.status, {}, c.body } });
        auto offer = updater::check(options);
        ASSERT_FALSE(offer);
        EXPECT_TRUE(offer.error().message.starts_with("アップデートの")) << offer.error().message;
    }
}

TEST_F(UpdaterTest, ReleaseSettingsAskOnlyOverHttps) {
    struct Case {
        char const* url;
        bool release;
        bool test_build;
    } const cases[] = {
        { "https://releases.nolu.app/api/update/linux/x86_64/0.1.7", true, true },
        { "http://127.0.0.1:8080/u", false, true },
        { "http://localhost/u", false, true },
        { "http://[::1]:9/u", false, true },
        { "http://releases.nolu.app/u", false, false },
        { "http://localhost.example.com/u", false, false },
        { "ftp://127.0.0.1/u", false, false },
        { "file:///usr/bin/nolu", false, false },
        { "releases.nolu.app/u", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(bool(updater::check_update_url(c.url, false)), c.release);
        EXPECT_EQ(bool(updater::check_update_url(c.url, true)), c.test_build);
    }
    // With loopback http off, check refuses the expanded endpoint before sending any request.
    options.allow_loopback_http = false;
    auto offer = updater::check(options);
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().message, "アップデートのURLが許可されていません（https のみ）: "
            + server.url("/api/update/linux/" + updater::machine_arch() + "/0.1.7"));
    EXPECT_TRUE(server.requests().empty());
}

// compare_versions gives 1, 0 or -1, or nothing for a string it cannot parse. A leading v and
// build metadata are ignored, and a pre-release orders below its release. Numeric identifiers
// compare as numbers (beta.2 < beta.11) and order below alphanumeric ones, and a shorter
// identifier list orders first. Two or four parts, a leading zero, an empty pre-release and an
// empty string do not parse.
TEST(UpdaterVersionTest, SemanticVersionsOrder) {
    struct Case {
        char const* a;
        char const* b;
        std::optional<int> order;
    } const cases[] = {
        { "0.2.0", "0.1.7", 1 },
        { "0.1.10", "0.1.9", 1 },
        { "1.0.0", "0.99.99", 1 },
        { "0.1.7", "0.1.7", 0 },
        { "v0.1.7", "0.1.7", 0 },
        { "0.1.7+abc", "0.1.7", 0 },
        { "0.1.8-rc.1", "0.1.7", 1 },
        { "0.1.7-rc.1", "0.1.7", -1 },
        { "1.0.0-alpha", "1.0.0-alpha.1", -1 },
        { "1.0.0-alpha.1", "1.0.0-alpha.beta", -1 },
        { "1.0.0-beta.2", "1.0.0-beta.11", -1 },
        { "1.0.0-rc.1", "1.0.0-beta.11", 1 },
        { "0.1", "0.1.7", std::nullopt },
        { "0.01.7", "0.1.7", std::nullopt },
        { "0.1.7-", "0.1.7", std::nullopt },
        { "0.1.7.1", "0.1.7", std::nullopt },
        { "", "0.1.7", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order);
    }
}

TEST(UpdaterKeyTest, TheConfiguredKeyReadsAndBrokenKeysAreRefused) {
    TempDir dir;
    MinisignKey key(dir / "key");
    auto const parsed = updater::parse_public_key(key.public_key_base64());
    ASSERT_TRUE(parsed) << parsed.error().message;
    std::string const pub = read_file(dir / "key" / "key.pub");
    // minisign prints the little-endian id as a hexadecimal number, without leading zeros.
    std::size_t const id_start = pub.find("public key ") + 11;
    std::uint64_t printed_id = 0;
    auto const [id_end, id_error] = std::from_chars(pub.data() + id_start, pub.data() + pub.size(), printed_id, 16);
    ASSERT_EQ(id_error, std::errc {}) << pub;
    // The id must end at whitespace or at the end of the file, so a number cut short by a stray
    // character fails here.
    ASSERT_TRUE(id_end == pub.data() + pub.size() || std::isspace(static_cast<unsigned char>(*id_end))) << pub;
    std::uint64_t parsed_id = 0;
    // Byte 7 is the most significant. Bytes 01 00 00 00 00 00 00 00 read as 1.
    for (int i = 7; i >= 0; --i) parsed_id = parsed_id << 8 | parsed->key_id[i];
    EXPECT_EQ(parsed_id, printed_id);

    // A key that is not base64 is refused. So are a comment line alone, a comment followed by a
    // key too short, and the whole .pub without its first line, base64-encoded.
    for (std::string broken : { std::string("not base64!"), base64_encode("untrusted comment: x\n"),
             base64_encode("untrusted comment: x\nRWQAAAA=\n"), base64_encode(pub.substr(pub.find('\n') + 1)) }) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(updater::parse_public_key(broken));
    }
}

}
}
