#include "inject.h"

#include "core/process.h"
#include "core/utf8.h"

#include <algorithm>
#include <chrono>

namespace nolu::inject {
namespace {

// xdotool, xprop and which answer at once; one that hangs (a stuck X server) is given up.
constexpr std::chrono::seconds QUERY_TIME_LIMIT { 5 };

std::string_view last_token(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && utf8::is_white_space(static_cast<unsigned char>(text[end - 1]))) --end;
    std::size_t start = end;
    while (start > 0 && !utf8::is_white_space(static_cast<unsigned char>(text[start - 1]))) --start;
    return text.substr(start, end - start);
}

}

std::optional<std::string> command_stdout(std::string const& program, std::vector<std::string> const& args) {
    process::Command command;
    command.program = program;
    command.args = args;
    command.input = process::Input::Null;
    command.output = process::Output::Capture;
    command.error_output = process::Output::Discard;
    command.time_limit = QUERY_TIME_LIMIT;
    auto const outcome = process::run(command);
    if (outcome.failure || !outcome.finished || !outcome.finished->success()) return std::nullopt;
    std::string const decoded = utf8::decode_lossy(outcome.finished->output);
    std::string_view const trimmed = utf8::trim(decoded);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool has_tool(std::string const& program) {
    process::Command command;
    command.program = "which";
    command.args = { program };
    command.output = process::Output::Discard;
    command.error_output = process::Output::Discard;
    command.time_limit = QUERY_TIME_LIMIT;
    auto const outcome = process::run(command);
    return !outcome.failure && outcome.finished && outcome.finished->success();
}

std::string active_window_class() {
    if (auto name = command_stdout("xdotool", { "getactivewindow", "getwindowclassname" })) return *name;
    auto const root = command_stdout("xprop", { "-root", "_NET_ACTIVE_WINDOW" });
    if (!root) return "";
    std::string_view const id = last_token(*root);
    if (id.empty()) return "";
    auto const wm_class = command_stdout("xprop", { "-id", std::string(id), "WM_CLASS" });
    if (!wm_class) return "";
    std::size_t const open = wm_class->find('"');
    if (open == std::string::npos) return "";
    std::size_t const close = wm_class->find('"', open + 1);
    return wm_class->substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

bool is_terminal_class(std::string_view window_class) {
    std::string lower(window_class);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::any_of(TERMINAL_CLASSES.begin(), TERMINAL_CLASSES.end(),
        [&](std::string_view fragment) { return lower.find(fragment) != std::string::npos; });
}

}
