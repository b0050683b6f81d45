// Start-up: the state, the facilities, the configuration, then the shell's loop.
#include "lib/lib.h"
#include "lib/startup_internal.h"

#include "lib/app_context.h"

#include "config/config.h"
#include "core/env.h"
#include "core/log.h"
#include "core/thread.h"
#include "storage/keyring.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <unistd.h>

namespace nolu::app {

namespace {

// Stack size of the thread that builds the AppContext: 8 × 1024 × 1024 bytes = 8 MiB.
constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Shared between build_context_with_big_stack and its thread. The assets go in; the context or the
// failure flag comes out, and both are read only after pthread_join.
struct ContextJob {
    shell::AssetTable assets;
    std::optional<AppContext> context;
    bool failed = false;
};

void* build_context_on_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    // An exception escaping a thread's start routine would call std::terminate. Catching it here
    // lets the waiting thread report the failure and end with code 101.
    try {
        job->context.emplace(build_app_context(std::move(job->assets)));
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// The configuration is large; it is built on a thread with a big stack while we wait.
nolu::AppContext build_context_with_big_stack(shell::AssetTable assets) {
    // The job lives on this stack and is passed by pointer; it outlives the thread because
    // pthread_join waits for the thread to finish.
    ContextJob job { std::move(assets), std::nullopt, false };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK);
    pthread_t thread;
    int const created = pthread_create(&thread, &attributes, build_context_on_thread, &job);
    pthread_attr_destroy(&attributes);
    // Without the thread there is no context, so the process ends with code 1.
    if (created != 0) {
        log::warn("unable to create thread with 8MiB stack: {}", std::strerror(created));
        end_process(1);
    }
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        log::err("the generated application context panicked during creation");
        end_process(101);
    }
    return std::move(*job.context);
}

std::string current_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // An unreadable working directory becomes the empty string instead of an error.
    return ec ? std::string() : cwd.string();
}

}

// Function-local static: it is built on the first call and shared by run and every later reader.
Startup& startup() {
    static Startup instance;
    return instance;
}

// Precondition: run has already set startup().state, because the optional is dereferenced without
// a check.
AppState const& app_state() { return *startup().state; }

bool invoke_handler(shell::Invocation& invocation) { return dispatch_command(invocation, app_state()); }

// Signal handling is installed first. The state is built before the command handler that reads it,
// and the single-instance check runs before the cleanups that follow it.
void run(int argc, char** argv) {
    shell::prepare_web_environment();
    // The key listener opens its own Xlib connections on another thread.
    XInitThreads();
    ignore_sigpipe();
    install_stop_signals();
    install_leak_check_stop();
    Startup& started = startup();
    // argv[0] is kept as well; restart_arguments skips it later.
    for (int i = 0; i < argc; ++i)
        started.args.emplace_back(argv[i]);

    auto recorder = std::make_shared<audio::RecorderState>();

    // argv[0] is only a fallback. When the shell can report the running executable, that path is
    // used for both autostart and restart.
    std::filesystem::path program = argc > 0 ? std::filesystem::path(argv[0]) : std::filesystem::path();
    if (auto exe = shell::current_executable())
        program = *exe;
    started.autostart = std::make_unique<shell::Autostart>(PRODUCT_NAME, program, std::vector<std::string> { AUTOSTART_ARG });
    started.program = program;
    shell::set_restart_hook(restart_program);

#ifdef NOLU_UPDATER_TESTING
    // Test builds: a keyring that never answers gives up within a test's time.
    if (auto limit = env::text("NOLU_TEST_KEYRING_TIME_LIMIT_MS"); limit && !limit->empty()) {
        // Only a whole positive number is accepted: "250" sets 250 ms, while "250ms", "0" or "-5"
        // leave the limit unchanged.
        long long ms = 0;
        auto const [end, error] = std::from_chars(limit->data(), limit->data() + limit->size(), ms);
        if (error == std::errc() && end == limit->data() + limit->size() && ms > 0)
            storage::set_keyring_time_limit(std::chrono::milliseconds(ms));
    }
#endif
    Settings settings = config::load_settings();
    started.state = make_app_state(std::move(settings), recorder);

    shell::request_automation(started.args);
    shell::set_command_handler(invoke_handler);
    shell::RunHooks hooks;
    // The lambda captures a copy of args, so setup sees the command line as it was at this point.
    hooks.setup = [args = started.args] { return setup_app(args); };
    hooks.on_window_event = on_window_event;

    // Blocks until the big-stack thread has built the context; if building fails, the process
    // ends.
    AppContext context = build_context_with_big_stack(make_asset_table());
    auto const update_options = updater_options(context, program);
    shell::updater::register_commands(update_options);
    install_test_signal(update_options);

    // A failed start ends the process with code 1. A start that handed its arguments to a running
    // instance ends with code 0.
    auto instance = shell::SingleInstance::start(context.identifier, started.args, current_directory(), on_second_instance);
    if (!instance) {
        log::warn("[startup] {}", instance.error().message);
        end_process(1);
    }
    if ((*instance)->outcome() == shell::SingleInstance::Outcome::HandedOver)
        end_process(0);
    started.instance = std::move(*instance);
    // Only now: a second start must not take the running instance's save for a leftover.
    config::remove_unfinished_saves();
    config::make_config_dir_private();
    remove_unfinished_updates(update_options);

    // The loop's return code becomes the exit code through end_process, which ends the children's
    // process groups first.
    end_process(shell::run(shell_config(context), std::move(hooks)));
}

}
