// The listener's start and its failure without an X display.
#include "hotkey/hotkey.h"

#include "support/support.h"

#include <gtest/gtest.h>

using namespace nolu;

TEST(Listener, WithoutADisplayPrintsTheStartLineThenTheFailureAndReturns) {
    // With DISPLAY unset the listener cannot reach an X display and takes its failure path.
    test::ScopedEnv env;
    env.unset("DISPLAY");
    Settings settings;
    settings.hotkey = "F9";
    settings.mode = "toggle";
    settings.correction_hotkey = "";
    auto const state = make_app_state(settings, std::make_shared<audio::RecorderState>());
    auto app = std::make_shared<test::RecordingAppHandle>();

    // Both streams are captured before the call: the start line goes to stdout before the failure
    // line goes to stderr.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    hotkey::hotkey_listener(app, state);
    auto const out = testing::internal::GetCapturedStdout();
    auto const err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, "[hotkey] 監視開始: key=F9 target=F9 mode=toggle 訂正キー=None\n");
    EXPECT_EQ(err, "[hotkey] キー監視を開始できません: Xディスプレイに接続できません（本番の検証は Windows 実機で）\n");
    // The failure is reported only on stderr; no event reaches the app.
    EXPECT_TRUE(app->events().empty());
}
