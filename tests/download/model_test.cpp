/*
 * Tests download_model_from against a loopback model repository. Names outside the model list are
 * refused before any request. Only a fully received body that starts with the ggml magic replaces
 * the model file. The configured model switches only when its own file is missing, and a second
 * download of the same model during a running one is refused. Each test builds its own ModelSite:
 * a data directory, shared state with a chosen configured model, and the server.
 */
#include "download/download.h"

#include "config/config.h"
#include "download_home.h"
#include "support/http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace nolu::download {
namespace {

namespace fs = std::filesystem;
using test::DownloadHome;
using test::HttpRoute;
using test::HttpServer;
using test::RecordingAppHandle;
using test::Route;

// What the repository serves: a file that begins as every ggml model does.
std::string model_file(std::size_t size = 16) {
    // Starts with GGML_MAGIC and pads with 'm' to the requested size, never cutting the magic:
    // model_file(2) is just the magic.
    std::string bytes = GGML_MAGIC;
    bytes.resize(std::max(size, bytes.size()), 'm');
    return bytes;
}

// A data directory, the shared state with `model` configured, and a model repository.
struct ModelSite {
    DownloadHome home;
    test::TempDir no_programs;
    HttpServer server;
    RecordingAppHandle app;
    AppState state;

    explicit ModelSite(std::string const& model)
        : state(make_app_state(with_model(model), std::make_shared<audio::RecorderState>())) {
        home.env().set("PATH", no_programs.path().string());   // no keyring tool: the key stays empty
        // Unless a test replaces the routes, every request gets a 16-byte model.
        server.set_routes({ Route(model_file()) });
    }
    static Settings with_model(std::string const& model) {
        Settings settings = config::default_settings();
        settings.model = model;
        return settings;
    }
    // Downloads from the /repo base of this server; download_model_from appends the repository
    // path.
    Result<void> download(std::string const& model) { return download_model_from(app, state, model, server.url("/repo")); }
    std::string configured() const { return state.settings->copy().model; }
    std::string saved_model() const {
        // Reads the model field from the settings file on disk, whereas configured reads the
        // in-memory settings.
        return nlohmann::json::parse(test::read_file(config::settings_path())).at("model").get<std::string>();
    }
};

TEST(DownloadModel, RefusesNamesOutsideTheListWithoutFetching) {
    // Names are matched exactly: a different case, a trailing space, an empty name, a path-like
    // name and a name not on the list are all refused.
    for (std::string const name : { "Base", "base ", "tiny", "", "large-v3-Turbo", "../base" }) {
        SCOPED_TRACE(name);
        ModelSite site("small");
        auto const done = site.download(name);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, "未知のモデルです: " + name);
        EXPECT_TRUE(site.server.requests().empty());
        // A refused name does not even create the models folder.
        EXPECT_FALSE(fs::exists(models_dir()));
    }
}

TEST(DownloadModel, StoresTheModelFromItsRepositoryPath) {
    ModelSite site("base");
    ASSERT_TRUE(site.download("large-v3-turbo"));
    EXPECT_EQ(site.server.requests().at(0).path, "/repo/resolve/main/ggml-large-v3-turbo.bin?download=true");
    EXPECT_EQ(test::read_file(models_dir() / "ggml-large-v3-turbo.bin"), model_file());
    // installed_models lists the name taken from the stored file name.
    EXPECT_EQ(installed_models(), std::vector<std::string> { "large-v3-turbo" });
}

TEST(DownloadModel, OnlyAWholeModelIsInstalled) {
    std::string const model = model_file(50'000);
    struct Case {
        char const* name;
        HttpRoute route;
        char const* error_start;   // nullptr: installed
    } const cases[] = {
        { "a captive portal's page", Route("<html>Sign in</html>\n").header("Content-Type", "text/html"),
            "ダウンロードしたファイルはモデルではありません: " },
        { "a proxy's error page without a length", Route("<h1>502 Bad Gateway</h1>").no_length(),
            "ダウンロードしたファイルはモデルではありません: " },
        { "shorter than the magic", Route("lmg"), "ダウンロードしたファイルはモデルではありません: " },
        { "an empty body", Route(""), "ダウンロードしたファイルはモデルではありません: " },
        { "cut short of the announced length", Route(model).pieces({ 10'000 }, 0.05).cut_after(20'000), "受信中にエラー: " },
        { "a whole model", Route(model).chunks(10'000, 0), nullptr },
        { "a whole model without a length", Route(model).no_length(), nullptr },
    };
    for (auto const& c : cases) {
        // Each case runs twice: on an empty folder, and over an existing 100-byte model that a
        // failure must leave untouched.
        for (bool const earlier : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (earlier ? ", over an earlier file" : ""));
            ModelSite site("small");
            fs::path const dest = models_dir() / "ggml-base.bin";
            if (earlier) test::write_file(dest, model_file(100));
            site.server.set_routes({ c.route });
            // Stdout is captured and discarded so the switch message of a success does not reach
            // the test output.
            testing::internal::CaptureStdout();
            auto const done = site.download("base");
            testing::internal::GetCapturedStdout();
            if (!c.error_start) {
                ASSERT_TRUE(done) << done.error().message;
                EXPECT_EQ(test::read_file(dest), model);
                EXPECT_EQ(site.configured(), "base");
                continue;
            }
            ASSERT_FALSE(done);
            EXPECT_TRUE(done.error().message.starts_with(c.error_start)) << done.error().message;
            if (earlier) {
                EXPECT_EQ(test::read_file(dest), model_file(100));
            } else {
                EXPECT_FALSE(fs::exists(dest));
            }
            // A failed download over nothing leaves no model installed; over an earlier file, the
            // earlier base model is still listed.
            EXPECT_EQ(installed_models(), earlier ? std::vector<std::string> { "base" } : std::vector<std::string> {});
            EXPECT_EQ(site.configured(), "small");
            // A failed download saves nothing and sends no settings-changed event.
            EXPECT_FALSE(fs::exists(config::settings_path()));
            EXPECT_TRUE(site.app.payloads("settings-changed").empty());
        }
    }
}

TEST(DownloadModel, SwitchesTheConfiguredModelOnlyWhenItsFileIsMissing) {
    ModelSite site("small");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(site.download("base"));
    std::string const out = testing::internal::GetCapturedStdout();
    // small was configured but its file is missing, so the first downloaded model becomes the
    // configured one and is saved.
    EXPECT_EQ(out, "[config] 使用モデルを base に切り替えました\n");
    EXPECT_EQ(site.configured(), "base");
    EXPECT_EQ(site.saved_model(), "base");
    auto const changed = site.app.payloads("settings-changed");
    ASSERT_EQ(changed.size(), 1u);
    // The event payload is the serialized in-memory settings after the switch.
    EXPECT_EQ(changed[0], config::serialize_settings(site.state.settings->copy()));

    // "base" is now configured and present: further downloads change nothing.
    for (std::string const model : { "small", "medium" }) {
        SCOPED_TRACE(model);
        ASSERT_TRUE(site.download(model));
        EXPECT_EQ(site.configured(), "base");
        EXPECT_EQ(site.saved_model(), "base");
        EXPECT_EQ(site.app.payloads("settings-changed").size(), 1u);
    }
}

TEST(DownloadModel, DownloadingTheConfiguredModelItselfChangesNoSetting) {
    ModelSite site("small");
    ASSERT_TRUE(site.download("small"));
    EXPECT_EQ(site.configured(), "small");
    EXPECT_FALSE(fs::exists(config::settings_path()));
    EXPECT_TRUE(site.app.payloads("settings-changed").empty());
}

TEST(DownloadModel, AFailedSaveStillSwitchesInMemoryAndTellsTheWindows) {
    ModelSite site("small");
    // A folder at the settings file's path makes the save fail.
    fs::create_directories(config::settings_path());   // a folder where the file would go
    testing::internal::CaptureStderr();
    ASSERT_TRUE(site.download("base"));
    std::string const err = testing::internal::GetCapturedStderr();
    // The save error goes to stderr with its prefix, yet the download itself still succeeds.
    EXPECT_TRUE(err.starts_with("[config] モデル切り替えの保存に失敗: 設定の保存に失敗: ")) << err;
    EXPECT_EQ(site.configured(), "base");
    EXPECT_EQ(site.app.payloads("settings-changed").size(), 1u);
}

TEST(DownloadModel, AModelsFolderThatCannotBeMadeFetchesNothing) {
    ModelSite site("small");
    // A regular file at the data directory's path makes the models folder impossible to create,
    // before any request.
    test::write_file(site.home.data(), "a file where the data directory would be");
    auto const done = site.download("base");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.starts_with("保存先を作れません: ")) << done.error().message;
    EXPECT_TRUE(site.server.requests().empty());
}

TEST(DownloadModel, ASecondDownloadOfTheSameModelWhileOneRunsIsRefused) {
    ModelSite site("small");
    // 1000 bytes in 100-byte chunks every 0.1 s keep the first download running for about a
    // second.
    site.server.set_routes({ Route(model_file(1000)).chunks(100, 0.1) });
    std::optional<Result<void>> first;
    std::thread running([&] { first.emplace(site.download("base")); });
    ASSERT_TRUE(site.app.wait_for("download-progress"));
    auto const same = site.download("base");
    auto const other = site.download("medium");   // another destination may run meanwhile
    running.join();
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message, "すでにダウンロード中です: base");
    EXPECT_TRUE(*first) << first->error().message;
    EXPECT_TRUE(other) << other.error().message;
    // Two requests: the first base download and medium; the refused second base made none.
    EXPECT_EQ(site.server.requests().size(), 2u);
    EXPECT_EQ(test::read_file(models_dir() / "ggml-base.bin"), model_file(1000));
}
TEST(DownloadModel, AStalledDownloadGivesItsModelUpForTheNextTry) {
    ModelSite site("small");
    site.server.set_routes({ Route(model_file(1000)).pieces({ 400 }, 60) });
    // A 500 ms stall timeout against 400 bytes followed by a minute of silence ends the download
    // after the first piece.
    auto const stalled = download_model_from(site.app, site.state, "base", site.server.url("/repo"),
        std::chrono::milliseconds(500));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().message.starts_with("受信中にエラー: ")) << stalled.error().message;
    // model_file(400) equals the first 400 bytes of model_file(1000), since both are the magic
    // followed by the same padding.
    EXPECT_EQ(test::read_file(models_dir() / "ggml-base.part"), model_file(400));
    EXPECT_EQ(site.configured(), "small");

    // The retry is not told that a download is still running, and starts the file afresh.
    site.server.set_routes({ Route(model_file()) });
    auto const retried = site.download("base");
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(test::read_file(models_dir() / "ggml-base.bin"), model_file());
    // After the retry succeeds, the finished file holds the new body and the .part file is gone.
    EXPECT_FALSE(fs::exists(models_dir() / "ggml-base.part"));
}

}
}
