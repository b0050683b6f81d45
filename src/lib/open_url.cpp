// open_url: hands an https address to the desktop's browser through xdg-open.
#include "lib/command_bodies.h"

#include "core/log.h"
#include "core/thread.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace nolu::app {

Result<void> open_url(std::string const& url) {
    if (!url.starts_with("https://")) return Error { "開けないURLです: " + url };
    // The url is the one argument: no shell ever sees it.
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = { program.data(), argument.data(), nullptr };
    pid_t pid = 0;
    int const failed = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (failed != 0) return Error { std::string("ブラウザを開けません: ") + std::strerror(failed) };
    // Nobody waits for the browser; this thread only collects the finished child.
    auto reaped = spawn_detached("nolu-open-url", [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    });
    if (!reaped) log::warn("[shell] xdg-open の終了を待つスレッドを起動できません: {}", reaped.error().message);
    return {};
}

}
