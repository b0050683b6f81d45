#pragma once
// What `run` registers for the rest of the process (internal to src/lib).
#include "lib/lib.h"
#include "lib/app_context.h"
#include "shell/updater/updater.h"

#include <filesystem>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nolu::app {

struct Startup {
    std::vector<std::string> args;  // the command line, the program's path included
    std::filesystem::path program;  // the executable as it was at start (a restart starts this path)
    std::unique_ptr<shell::SingleInstance> instance;
    std::unique_ptr<shell::Autostart> autostart;
    std::optional<AppState> state;
    std::unique_ptr<shell::Tray> tray;  // kept until the process ends
};

// The one Startup of the process; filled by `run` before the loop starts.
Startup& startup();

// The updater's settings from the configuration (test builds: also from the environment).
shell::updater::Options updater_options(AppContext const& context, std::filesystem::path const& program);
// The arguments a restart passes on: the command line without the program and "--autostart".
std::vector<std::string> restart_arguments(std::vector<std::string> const& args);
// Removes what updates cut short left behind (only once this process holds the instance).
void remove_unfinished_updates(shell::updater::Options const& options);
// Gives up the single-instance name, starts the saved program and asks the loop to end.
Result<void> restart_program();
// Flushes the output and ends the process at once; builds with AddressSanitizer check for leaks
// first.
[[noreturn]] void end_process(int code);
// SIGHUP, SIGINT and SIGTERM end the children's process groups, then the process as before.
void install_stop_signals();
// The display's loss ends the children's process groups before the toolkit ends the process
// (main thread, once the toolkit has its display).
void watch_display_loss();
// Builds with AddressSanitizer: SIGTERM ends the loop as "quit" does, so that a stopped program
// still reaches the leak check of `end_process`.
void install_leak_check_stop();
// Test builds only: SIGUSR2 restarts, or with NOLU_TEST_UPDATE_ENDPOINT set installs the
// offered update first (the update box's road without the page).
void install_test_signal(shell::updater::Options const& options);

}
