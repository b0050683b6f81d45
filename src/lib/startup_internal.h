#pragma once
// What `run` registers for the rest of the process (internal to src/lib).
#include "lib/lib.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nolu::app {

struct Startup {
    std::vector<std::string> args;  // the command line, the program's path included
    std::unique_ptr<shell::SingleInstance> instance;
    std::unique_ptr<shell::Autostart> autostart;
    std::optional<AppState> state;
    std::unique_ptr<shell::Tray> tray;  // kept until the process ends
};

// The one Startup of the process; filled by `run` before the loop starts.
Startup& startup();

}
