#pragma once
// Runs outside programs from an argument list, never through a shell. Every child has a
// process group of its own and is killed when the thread that started it ends; the group is
// ended with nolu by `end_all_groups` (so nothing a child started outlives nolu either), and
// may be given a time limit.
#include "result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nolu::process {

enum class Input { Null, Pipe, Inherit, Fd };
enum class Output { Capture, Discard, Inherit };

struct Command {
    std::string program;            // looked up in PATH when it holds no slash
    std::vector<std::string> args;  // without the program itself
    Input input = Input::Null;
    std::string input_bytes;        // written to the child's stdin when input is Pipe, then closed
    int input_fd = -1;              // the child's stdin when input is Fd (left open here)
    Output output = Output::Capture;
    Output error_output = Output::Capture;
    std::optional<std::filesystem::path> working_dir;  // for the child only
    // Set (value) or removed (nullopt) in the child's environment only.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // At the limit the child's whole process group is killed and the run ends timed out.
    std::optional<std::chrono::milliseconds> time_limit;
    // Keeps only the last bytes of a captured stderr, so that a chatty child costs no memory.
    std::optional<std::size_t> error_output_limit;
    // Called once the child runs, with its pid (also its process group's), before the wait.
    std::function<void(int pid)> on_started;
};

struct Finished {
    std::optional<int> exit_code;    // set when the child exited
    std::optional<int> signal;       // set when a signal ended it
    std::string output;              // raw bytes of stdout (when captured)
    std::string error_output;        // raw bytes of stderr (when captured), maybe only its end
    bool error_output_cut = false;   // bytes before error_output were dropped
    bool timed_out = false;          // killed at the time limit
    bool success() const { return exit_code && *exit_code == 0; }
};

// Where a run failed before it finished.
enum class Stage { Start, Write, Wait };
struct Failure {
    Stage stage;
    std::string message;  // the system's error text
};

// Starts the command, feeds its stdin, drains stdout and stderr together (a full pipe
// never deadlocks) and reaps it. A failure to start (including exec failures) is a
// Failure with Stage::Start; a non-zero exit or a signal is a Finished.
struct Outcome {
    std::optional<Finished> finished;
    std::optional<Failure> failure;
};
Outcome run(Command const& command);

// Convenience: runs the command and returns its stdout decoded as lossy UTF-8 when it
// exits with 0; the error is the start failure's text or a short description of the end.
Result<std::string> output_text(Command const& command);

// Kills the whole process group of every child that has not been reaped yet. Only
// async-signal-safe calls: for the ends of nolu itself (quit, a fatal signal, the display
// gone), from any thread or a signal handler.
void end_all_groups() noexcept;

// Describes how a finished child ended ("exit status 3", "signal 9").
std::string describe_end(Finished const& finished);

}
