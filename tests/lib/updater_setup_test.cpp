// What start-up hands the updater and the restart.
#include "lib/startup_internal.h"

#include "support/support.h"

#include <gtest/gtest.h>

namespace nolu::app {
namespace {

using namespace nolu::test;

TEST(UpdaterSetup, TheConfigurationGivesTheEndpointKeyAndVersion) {
    ScopedEnv env;
    // With both variables absent, every build uses the built-in endpoint and key.
    env.unset("NOLU_TEST_UPDATE_ENDPOINT");
    env.unset("NOLU_TEST_UPDATE_PUBKEY");
    auto const options = updater_options(build_app_context(shell::AssetTable {}), "/opt/nolu/nolu");
    EXPECT_EQ(options.endpoint, UPDATER_ENDPOINT);
    EXPECT_EQ(options.current_version, "0.1.7");
    EXPECT_EQ(options.executable, "/opt/nolu/nolu");
    auto const key = shell::updater::parse_public_key(options.public_key);
    // The built-in key must parse, or no update signature could be checked.
    EXPECT_TRUE(key) << key.error().message;
    // On an x86-64 machine the check asks for /api/update/linux/x86_64/0.1.7.
    EXPECT_EQ(shell::updater::endpoint_url(options.endpoint, "linux", "x86_64", options.current_version),
        "https://releases.nolu.app/api/update/linux/x86_64/0.1.7");
    EXPECT_TRUE(shell::updater::check_update_url(options.endpoint, false));
}

TEST(UpdaterSetup, OnlyTestBuildsTakeTheEndpointAndKeyFromTheEnvironment) {
    ScopedEnv env;
    // Loopback HTTP values that only builds with NOLU_UPDATER_TESTING may adopt.
    env.set("NOLU_TEST_UPDATE_ENDPOINT", "http://127.0.0.1:9/u");
    env.set("NOLU_TEST_UPDATE_PUBKEY", "a2V5");
    auto const options = updater_options(build_app_context(shell::AssetTable {}), "/opt/nolu/nolu");
#ifdef NOLU_UPDATER_TESTING
    EXPECT_EQ(options.endpoint, "http://127.0.0.1:9/u");
    EXPECT_EQ(options.public_key, "a2V5");
    EXPECT_TRUE(options.allow_loopback_http);
#else
    // Other builds ignore the variables, keep the built-in endpoint and key, and refuse loopback
    // HTTP.
    EXPECT_EQ(options.endpoint, UPDATER_ENDPOINT);
    EXPECT_EQ(options.public_key, UPDATER_PUBLIC_KEY);
    EXPECT_FALSE(options.allow_loopback_http);
#endif
}

TEST(UpdaterSetup, ARestartLeavesTheProgramPathAndAutostartBehind) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> kept;
    } const cases[] = {
        { { "/opt/nolu/nolu" }, {} },
        { { "/opt/nolu/nolu", "--autostart" }, {} },
        { { "/opt/nolu/nolu", "--autostart", "--other" }, { "--other" } },
        { { "/opt/nolu/nolu", "--AUTOSTART" }, { "--AUTOSTART" } },
        { {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
        // The program path (the first argument) and every exact "--autostart" are dropped and
        // everything else is kept in order; matching is case-sensitive, so "--AUTOSTART" stays,
        // and an empty list gives an empty list.
        EXPECT_EQ(restart_arguments(c.args), c.kept);
    }
}

}
}
