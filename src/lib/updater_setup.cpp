// The updater and the restart as start-up registers them.
#include "lib/startup_internal.h"

#include "core/env.h"
#include "core/log.h"
#include "shell/updater/updater.h"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>

namespace nolu::app {

shell::updater::Options updater_options(AppContext const& context, std::filesystem::path const& program) {
    shell::updater::Options options;
    auto const& settings = context.plugins["updater"];
    options.endpoint = settings["endpoints"][0].get<std::string>();
    options.public_key = settings["pubkey"].get<std::string>();
    options.current_version = context.version;
    options.executable = program;
#ifdef NOLU_UPDATER_TESTING
    // Test builds only: a loopback update server and a key made by the test.
    options.allow_loopback_http = true;
    if (auto endpoint = env::text("NOLU_TEST_UPDATE_ENDPOINT"); endpoint && !endpoint->empty()) options.endpoint = *endpoint;
    if (auto key = env::text("NOLU_TEST_UPDATE_PUBKEY"); key && !key->empty()) options.public_key = *key;
#endif
    return options;
}

void remove_unfinished_updates(shell::updater::Options const& options) {
    for (auto const& removed : shell::updater::remove_stale_files(options))
        log::info("[update] 中断されたアップデートの一時ファイルを削除: {}", removed.string());
}

std::vector<std::string> restart_arguments(std::vector<std::string> const& args) {
    std::vector<std::string> kept;
    // A restart after an update opens the window: the login start's "--autostart" stays behind.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] != AUTOSTART_ARG) kept.push_back(args[i]);
    return kept;
}

Result<void> restart_program() {
    Startup& started = startup();
    if (auto replaced = shell::start_replacement(started.instance.get(), started.program, restart_arguments(started.args));
        !replaced)
        return replaced.error();
    shell::request_exit(0);
    return {};
}

#ifdef NOLU_UPDATER_TESTING
namespace {

// What the update box does, without the page: check, download and install, then restart.
void run_update_road(shell::updater::Options const& options) {
    auto started = shell::spawn_task([options] {
        auto offer = shell::updater::check(options);
        if (!offer || !*offer) return log::warn("[startup] {}", offer ? "アップデートはありません" : offer.error().message);
        auto package = shell::updater::download(**offer, options);
        if (!package) return log::warn("[startup] {}", package.error().message);
        if (auto installed = shell::updater::install(*package, **offer, options); !installed)
            return log::warn("[startup] {}", installed.error().message);
        shell::post_to_main([] {
            if (auto restarted = restart_program(); !restarted) log::warn("[startup] {}", restarted.error().message);
        });
    });
    if (!started) log::warn("[startup] {}", started.error().message);
}

}
#endif

void install_test_signal(shell::updater::Options const& options) {
#ifdef NOLU_UPDATER_TESTING
    // Test builds only: SIGUSR2 restarts as the page's "plugin:process|restart" does, or, with
    // NOLU_TEST_UPDATE_ENDPOINT set, first installs the update that endpoint offers.
    static shell::updater::Options const saved = options;
    g_unix_signal_add(SIGUSR2, [](gpointer) -> gboolean {
        try {
            if (env::text("NOLU_TEST_UPDATE_ENDPOINT").value_or("").empty()) {
                if (auto restarted = restart_program(); !restarted) log::warn("[startup] {}", restarted.error().message);
            } else {
                run_update_road(saved);
            }
        } catch (...) {
            log::err("[startup] 再起動できません");
        }
        return G_SOURCE_CONTINUE;
    }, nullptr);
#else
    (void)options;
#endif
}

}
