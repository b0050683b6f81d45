#include "process.h"

#include "unique_fd.h"
#include "utf8.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nolu::process {
namespace {

std::string system_error(int code) { return std::strerror(code); }

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

bool make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return true;
}

std::vector<std::string> child_environment(Command const& command) {
    std::map<std::string, std::optional<std::string>> overrides(command.env.begin(), command.env.end());
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto const eq = text.find('=');
        std::string name(text.substr(0, eq));
        if (overrides.count(name)) continue;
        result.emplace_back(text);
    }
    for (auto const& [name, value] : command.env)
        if (value) result.push_back(name + "=" + *value);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

class FileActions {
public:
    FileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~FileActions() { if (m_ok) posix_spawn_file_actions_destroy(&m_actions); }
    FileActions(FileActions const&) = delete;
    FileActions& operator=(FileActions const&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }
    bool ok() const { return m_ok; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

// Reaps the child on every path out of run(), so no zombie is left behind.
struct Reaper {
    pid_t pid = -1;
    int status = 0;
    int wait_error = 0;
    bool waited = false;
    void wait() {
        if (pid < 0 || waited) return;
        waited = true;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            wait_error = errno;
            return;
        }
    }
    ~Reaper() { wait(); }
};

}

Outcome run(Command const& command) {
    Outcome outcome;
    auto fail = [&](Stage stage, int code) {
        outcome.failure = Failure { stage, system_error(code) };
        return outcome;
    };

    Pipe in, out, err;
    if (command.input == Input::Pipe && !make_pipe(in)) return fail(Stage::Start, errno);
    if (command.output == Output::Capture && !make_pipe(out)) return fail(Stage::Start, errno);
    if (command.error_output == Output::Capture && !make_pipe(err)) return fail(Stage::Start, errno);

    FileActions actions;
    if (!actions.ok()) return fail(Stage::Start, ENOMEM);
    auto* fa = actions.get();
    switch (command.input) {
    case Input::Null: posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0); break;
    case Input::Pipe: posix_spawn_file_actions_adddup2(fa, in.read.get(), STDIN_FILENO); break;
    case Input::Inherit: break;
    }
    auto route = [&](Output mode, Pipe& pipe, int target) {
        switch (mode) {
        case Output::Capture: posix_spawn_file_actions_adddup2(fa, pipe.write.get(), target); break;
        case Output::Discard: posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0); break;
        case Output::Inherit: break;
        }
    };
    route(command.output, out, STDOUT_FILENO);
    route(command.error_output, err, STDERR_FILENO);
    if (command.working_dir)
        posix_spawn_file_actions_addchdir_np(fa, command.working_dir->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling even though we ignore SIGPIPE.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigmask(&attr, &no_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_text;
    argv_text.push_back(command.program);
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    auto argv = pointers(argv_text);
    auto env_text = child_environment(command);
    auto envp = pointers(env_text);

    Reaper reaper;
    // posix_spawnp reports exec failures (ENOENT, EACCES) through its return value.
    int const rc = command.program.find('/') == std::string::npos
        ? posix_spawnp(&reaper.pid, command.program.c_str(), fa, &attr, argv.data(), envp.data())
        : posix_spawn(&reaper.pid, command.program.c_str(), fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        reaper.pid = -1;
        return fail(Stage::Start, rc);
    }
    in.read.reset();
    out.write.reset();
    err.write.reset();

    Finished finished;
    std::string_view pending_input = command.input_bytes;
    int write_error = 0;
    if (command.input == Input::Pipe) {
        fcntl(in.write.get(), F_SETFL, fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
        if (pending_input.empty()) in.write.reset();
    }

    char buffer[65536];
    while (in.write || out.read || err.read) {
        pollfd fds[3];
        nfds_t count = 0;
        int in_slot = -1, out_slot = -1, err_slot = -1;
        if (in.write) { in_slot = count; fds[count++] = { in.write.get(), POLLOUT, 0 }; }
        if (out.read) { out_slot = count; fds[count++] = { out.read.get(), POLLIN, 0 }; }
        if (err.read) { err_slot = count; fds[count++] = { err.read.get(), POLLIN, 0 }; }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            int const code = errno;
            ::kill(reaper.pid, SIGKILL);
            return fail(Stage::Wait, code);
        }
        if (in_slot >= 0 && fds[in_slot].revents) {
            ssize_t const n = ::write(in.write.get(), pending_input.data(), pending_input.size());
            if (n >= 0) {
                pending_input.remove_prefix(static_cast<std::size_t>(n));
                if (pending_input.empty()) in.write.reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                write_error = errno;
                in.write.reset();
            }
        }
        auto drain = [&](int slot, UniqueFd& fd, std::string& sink) {
            if (slot < 0 || !fds[slot].revents) return;
            ssize_t const n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) sink.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        };
        drain(out_slot, out.read, finished.output);
        drain(err_slot, err.read, finished.error_output);
    }

    reaper.wait();
    if (reaper.wait_error != 0) return fail(Stage::Wait, reaper.wait_error);
    if (write_error != 0) {
        outcome.failure = Failure { Stage::Write, system_error(write_error) };
        outcome.finished = std::move(finished);
        return outcome;
    }
    if (WIFEXITED(reaper.status)) finished.exit_code = WEXITSTATUS(reaper.status);
    else if (WIFSIGNALED(reaper.status)) finished.signal = WTERMSIG(reaper.status);
    outcome.finished = std::move(finished);
    return outcome;
}

std::string describe_end(Finished const& finished) {
    if (finished.exit_code) return "exit status " + std::to_string(*finished.exit_code);
    if (finished.signal) return "signal " + std::to_string(*finished.signal);
    return "unknown end";
}

Result<std::string> output_text(Command const& command) {
    auto outcome = run(command);
    if (outcome.failure) return Error { outcome.failure->message };
    if (!outcome.finished->success()) return Error { describe_end(*outcome.finished) };
    return utf8::decode_lossy(outcome.finished->output);
}

}
