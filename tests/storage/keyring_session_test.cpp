// The key's round trip through a real gnome-keyring on a private session bus.
#include "storage/keyring.h"

#include "config/config.h"
#include "core/process.h"
#include "support/keyring.h"

#include <gtest/gtest.h>

namespace nolu {
namespace {

using namespace nolu::test;

// Reads the entry with secret-tool directly, without the storage code, so the test sees what the
// keyring really holds.
process::Outcome lookup_directly() {
    process::Command command;
    command.program = "secret-tool";
    command.args = { "lookup", "service", "NOLU", "account", "ai-api-key" };
    return process::run(command);
}

TEST(KeyringSession, KeyIsStoredResolvedAtTheNextLoadAndCleared) {
    KeyringSession keyring;
    ScopedEnv env;
    // USERPROFILE is unset only for this test and restored by ScopedEnv when it leaves scope.
    env.unset("USERPROFILE");
    std::string const key = "sk-live key 鍵";

    Settings settings = config::default_settings();
    settings.ai.api_key = key;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(config::save_settings(settings));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string const file = read_file(config::settings_path());
    // The settings file holds only the marker and never any part of the key.
    EXPECT_NE(file.find(R"("api_key": "keyring:v1")"), std::string::npos);
    EXPECT_EQ(file.find("sk-live"), std::string::npos);

    auto const looked_up = lookup_directly();
    ASSERT_TRUE(looked_up.finished && looked_up.finished->success());
    EXPECT_EQ(looked_up.finished->output, key) << "the secret is the key's bytes, nothing added";

    testing::internal::CaptureStdout();
    Settings const loaded = config::load_settings();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(loaded.ai.api_key, key);
    EXPECT_EQ(loaded, settings);

    // Saving an empty key clears the keyring entry. A later direct lookup then fails, and the
    // file's api_key is empty.
    settings.ai.api_key = "";
    ASSERT_TRUE(config::save_settings(settings));
    auto const after_clear = lookup_directly();
    ASSERT_TRUE(after_clear.finished);
    EXPECT_FALSE(after_clear.finished->success());
    EXPECT_NE(read_file(config::settings_path()).find(R"("api_key": "")"), std::string::npos);
    EXPECT_FALSE(storage::secret_is_plaintext());
}

TEST(KeyringSession, ReplacingTheKeyKeepsOneEntry) {
    KeyringSession keyring;
    // Both saves return the marker and resolving gives the second key, so the entry was replaced,
    // not duplicated.
    EXPECT_EQ(storage::store_api_key("sk-first"), "keyring:v1");
    EXPECT_EQ(storage::store_api_key("sk-second"), "keyring:v1");
    EXPECT_EQ(storage::resolve_api_key("keyring:v1"), "sk-second");
}

}
}
