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
        server.set_routes({ Route("model bytes") });
    }
    static Settings with_model(std::string const& model) {
        Settings settings = config::default_settings();
        settings.model = model;
        return settings;
    }
    Result<void> download(std::string const& model) { return download_model_from(app, state, model, server.url("/repo")); }
    std::string configured() const { return state.settings->copy().model; }
    std::string saved_model() const {
        return nlohmann::json::parse(test::read_file(config::settings_path())).at("model").get<std::string>();
    }
};

TEST(DownloadModel, RefusesNamesOutsideTheListWithoutFetching) {
    for (std::string const name : { "Base", "base ", "tiny", "", "large-v3-Turbo", "../base" }) {
        SCOPED_TRACE(name);
        ModelSite site("small");
        auto const done = site.download(name);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, "未知のモデルです: " + name);
        EXPECT_TRUE(site.server.requests().empty());
        EXPECT_FALSE(fs::exists(models_dir()));
    }
}

TEST(DownloadModel, StoresTheModelFromItsRepositoryPath) {
    ModelSite site("base");
    ASSERT_TRUE(site.download("large-v3-turbo"));
    EXPECT_EQ(site.server.requests().at(0).path, "/repo/resolve/main/ggml-large-v3-turbo.bin?download=true");
    EXPECT_EQ(test::read_file(models_dir() / "ggml-large-v3-turbo.bin"), "model bytes");
    EXPECT_EQ(installed_models(), std::vector<std::string> { "large-v3-turbo" });
}

TEST(DownloadModel, SwitchesTheConfiguredModelOnlyWhenItsFileIsMissing) {
    ModelSite site("small");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(site.download("base"));
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[config] 使用モデルを base に切り替えました\n");
    EXPECT_EQ(site.configured(), "base");
    EXPECT_EQ(site.saved_model(), "base");
    auto const changed = site.app.payloads("settings-changed");
    ASSERT_EQ(changed.size(), 1u);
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
    fs::create_directories(config::settings_path());   // a folder where the file would go
    testing::internal::CaptureStderr();
    ASSERT_TRUE(site.download("base"));
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[config] モデル切り替えの保存に失敗: 設定の保存に失敗: ")) << err;
    EXPECT_EQ(site.configured(), "base");
    EXPECT_EQ(site.app.payloads("settings-changed").size(), 1u);
}

TEST(DownloadModel, AModelsFolderThatCannotBeMadeFetchesNothing) {
    ModelSite site("small");
    test::write_file(site.home.data(), "a file where the data directory would be");
    auto const done = site.download("base");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.starts_with("保存先を作れません: ")) << done.error().message;
    EXPECT_TRUE(site.server.requests().empty());
}

TEST(DownloadModel, ASecondDownloadOfTheSameModelWhileOneRunsIsRefused) {
    ModelSite site("small");
    site.server.set_routes({ Route(std::string(1000, 'm')).chunks(100, 0.1) });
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
    EXPECT_EQ(site.server.requests().size(), 2u);
    EXPECT_EQ(test::read_file(models_dir() / "ggml-base.bin"), std::string(1000, 'm'));
}
TEST(DownloadModel, AStalledDownloadGivesItsModelUpForTheNextTry) {
    ModelSite site("small");
    site.server.set_routes({ Route(std::string(1000, 'm')).pieces({ 400 }, 60) });
    auto const stalled = download_model_from(site.app, site.state, "base", site.server.url("/repo"),
        std::chrono::milliseconds(500));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().message.starts_with("受信中にエラー: ")) << stalled.error().message;
    EXPECT_EQ(test::read_file(models_dir() / "ggml-base.part"), std::string(400, 'm'));
    EXPECT_EQ(site.configured(), "small");

    // The retry is not told that a download is still running, and starts the file afresh.
    site.server.set_routes({ Route("model bytes") });
    auto const retried = site.download("base");
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(test::read_file(models_dir() / "ggml-base.bin"), "model bytes");
    EXPECT_FALSE(fs::exists(models_dir() / "ggml-base.part"));
}

}
}
