#include "process.h"

#include "unique_fd.h"
#include "utf8.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The groups of the children not reaped yet, for end_all_groups. A fixed table of atomics,
// so that a signal handler may read it; a child that finds no free slot still dies with the
// thread that started it.
std::array<std::atomic<pid_t>, 256> live_groups {};

std::atomic<pid_t>* enter_group(pid_t pid) {
    for (auto& slot : live_groups) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, pid)) return &slot;
    }
    return nullptr;
}

// Reaps the child on every path out of run(), so no zombie is left behind.
struct Reaper {
    pid_t pid = -1;
    int status = 0;
    int wait_error = 0;
    bool waited = false;
    std::atomic<pid_t>* group_slot = nullptr;
    void enter() { group_slot = enter_group(pid); }
    // The child's group leaves the table while the child is still a zombie: its id cannot be
    // given to another process before it is reaped.
    void leave() {
        if (group_slot) group_slot->store(0);
        group_slot = nullptr;
    }
    void reap() {
        leave();
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            wait_error = errno;
            return;
        }
    }
    void wait() {
        if (pid < 0 || waited) return;
        waited = true;
        siginfo_t info {};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
        reap();
    }
    // True once the child has been reaped; never blocks.
    bool try_wait() {
        if (pid < 0 || waited) return true;
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
            return false;
        waited = true;
        reap();
        return true;
    }
    // The child leads its own group, so this also ends whatever it started.
    void kill_group() const {
        if (pid < 0 || waited) return;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    ~Reaper() { wait(); }
};

// The program as posix_spawnp would find it: a name without a slash is looked up in our PATH.
// Done before fork, because the child may only make async-signal-safe calls.
Result<std::string> program_path(std::string const& program) {
    if (program.find('/') != std::string::npos) return program;
    if (program.empty()) return Error { system_error(ENOENT) };
    char const* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    int error = ENOENT;
    while (true) {
        auto const colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return Error { system_error(error) };
}

// What the child does between fork and exec, prepared in the parent.
struct ChildSetup {
    char const* program;
    char* const* argv;
    char* const* envp;
    Input input;
    int stdin_fd;   // the pipe's read end when input is Pipe, the given one when Fd
    Output output;
    int stdout_fd;  // the pipe's write end when output is Capture
    Output error_output;
    int stderr_fd;
    char const* working_dir;  // nullptr to stay
    pid_t parent;
    int report_fd;  // gets errno when the child cannot exec
};

bool place(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;  // dup2 onto itself keeps O_CLOEXEC
    return ::dup2(fd, target) >= 0;
}

bool place_null(int target, int flags) {
    int const fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool const placed = place(fd, target);
    if (fd != target) ::close(fd);
    return placed;
}

bool route(Output mode, int fd, int target) {
    switch (mode) {
    case Output::Capture: return place(fd, target);
    case Output::Discard: return place_null(target, O_WRONLY);
    case Output::Inherit: return true;
    }
    return true;
}

// Only async-signal-safe calls: the parent has other threads, which may hold locks.
[[noreturn]] void become_child(ChildSetup const& setup) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // We ignore SIGPIPE; the child starts with the default.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    ::setpgid(0, 0);
    // Dies with the thread that started it, which waits for it, so with nolu itself.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != setup.parent) ::_exit(127);
    bool ok = true;
    switch (setup.input) {
    case Input::Null: ok = place_null(STDIN_FILENO, O_RDONLY); break;
    case Input::Pipe: ok = place(setup.stdin_fd, STDIN_FILENO); break;
    case Input::Fd: ok = place(setup.stdin_fd, STDIN_FILENO); break;
    case Input::Inherit: break;
    }
    ok = ok && route(setup.output, setup.stdout_fd, STDOUT_FILENO)
        && route(setup.error_output, setup.stderr_fd, STDERR_FILENO);
    ok = ok && (!setup.working_dir || ::chdir(setup.working_dir) == 0);
    if (ok) ::execve(setup.program, setup.argv, setup.envp);
    int const code = errno;
    ssize_t const reported = ::write(setup.report_fd, &code, sizeof code);
    (void)reported;
    ::_exit(127);
}

}

Outcome run(Command const& command) {
    Outcome outcome;
    auto fail = [&](Stage stage, int code) {
        outcome.failure = Failure { stage, system_error(code) };
        return outcome;
    };

    Pipe in, out, err, report;
    if (command.input == Input::Pipe && !make_pipe(in)) return fail(Stage::Start, errno);
    if (command.output == Output::Capture && !make_pipe(out)) return fail(Stage::Start, errno);
    if (command.error_output == Output::Capture && !make_pipe(err)) return fail(Stage::Start, errno);
    if (!make_pipe(report)) return fail(Stage::Start, errno);

    auto program = program_path(command.program);
    if (!program) {
        outcome.failure = Failure { Stage::Start, program.error().message };
        return outcome;
    }
    std::vector<std::string> argv_text;
    argv_text.push_back(command.program);
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    auto argv = pointers(argv_text);
    auto env_text = child_environment(command);
    auto envp = pointers(env_text);
    ChildSetup const setup { program->c_str(), argv.data(), envp.data(), command.input,
        command.input == Input::Fd ? command.input_fd : in.read.get(), command.output,
        out.write.get(), command.error_output, err.write.get(),
        command.working_dir ? command.working_dir->c_str() : nullptr, ::getpid(), report.write.get() };

    Reaper reaper;
    reaper.pid = ::fork();
    if (reaper.pid < 0) return fail(Stage::Start, errno);
    if (reaper.pid == 0) become_child(setup);
    ::setpgid(reaper.pid, reaper.pid);  // either side may come first; the other one then fails
    reaper.enter();
    in.read.reset();
    out.write.reset();
    err.write.reset();
    report.write.reset();
    int exec_error = 0;
    ssize_t reported;
    while ((reported = ::read(report.read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {}
    if (reported == static_cast<ssize_t>(sizeof exec_error)) return fail(Stage::Start, exec_error);
    report.read.reset();
    if (command.on_started) command.on_started(reaper.pid);

    Finished finished;
    std::string_view pending_input = command.input_bytes;
    int write_error = 0;
    if (command.input == Input::Pipe) {
        fcntl(in.write.get(), F_SETFL, fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
        if (pending_input.empty()) in.write.reset();
    }

    using Clock = std::chrono::steady_clock;
    bool const limited = command.time_limit.has_value();
    Clock::time_point const end_by = Clock::now() + command.time_limit.value_or(std::chrono::milliseconds::zero());
    // Without a limit the loop ends with the pipes and the wait below may block; with one it
    // also watches the child's end, which a child that closed its pipes may put off for ever.
    UniqueFd exit_watch;
    if (limited) exit_watch.reset(static_cast<int>(::syscall(SYS_pidfd_open, reaper.pid, 0)));
    bool exited = false;

    auto keep_error_tail = [&] {
        auto const limit = command.error_output_limit;
        if (!limit || finished.error_output.size() <= *limit) return;
        finished.error_output.erase(0, finished.error_output.size() - *limit);
        finished.error_output_cut = true;
    };

    char buffer[65536];
    while (in.write || out.read || err.read || (limited && !exited)) {
        int timeout = -1;
        if (limited) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(end_by - Clock::now()).count();
            if (left <= 0) {
                reaper.kill_group();
                finished.timed_out = true;
                break;
            }
            timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
            // Without a pidfd the child's end is looked for now and then.
            if (!exit_watch) timeout = std::min(timeout, 50);
        }
        pollfd fds[4];
        nfds_t count = 0;
        int in_slot = -1, out_slot = -1, err_slot = -1, exit_slot = -1;
        if (in.write) { in_slot = count; fds[count++] = { in.write.get(), POLLOUT, 0 }; }
        if (out.read) { out_slot = count; fds[count++] = { out.read.get(), POLLIN, 0 }; }
        if (err.read) { err_slot = count; fds[count++] = { err.read.get(), POLLIN, 0 }; }
        if (limited && !exited && exit_watch) { exit_slot = count; fds[count++] = { exit_watch.get(), POLLIN, 0 }; }
        if (::poll(fds, count, timeout) < 0) {
            if (errno == EINTR) continue;
            int const code = errno;
            reaper.kill_group();
            return fail(Stage::Wait, code);
        }
        if (limited && !exited) {
            if (exit_slot >= 0) exited = fds[exit_slot].revents != 0;
            else exited = reaper.try_wait();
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
            if (slot < 0 || !fds[slot].revents) return false;
            ssize_t const n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) sink.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
            return n > 0;
        };
        drain(out_slot, out.read, finished.output);
        // Trimmed once it has grown to twice the limit, so the copying stays linear.
        if (drain(err_slot, err.read, finished.error_output) && command.error_output_limit
            && finished.error_output.size() > 2 * *command.error_output_limit)
            keep_error_tail();
    }
    keep_error_tail();

    reaper.wait();
    if (reaper.wait_error != 0) return fail(Stage::Wait, reaper.wait_error);
    if (WIFEXITED(reaper.status)) finished.exit_code = WEXITSTATUS(reaper.status);
    else if (WIFSIGNALED(reaper.status)) finished.signal = WTERMSIG(reaper.status);
    // A child that stopped reading still tells how it ended.
    if (write_error != 0) outcome.failure = Failure { Stage::Write, system_error(write_error) };
    outcome.finished = std::move(finished);
    return outcome;
}

void end_all_groups() noexcept {
    int const saved_errno = errno;
    for (auto& slot : live_groups)
        if (pid_t const pid = slot.load(); pid > 0) ::kill(-pid, SIGKILL);
    errno = saved_errno;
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
