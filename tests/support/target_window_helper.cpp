/*
 * Starts nolu_target_window as a Service that logs into its own temporary folder, then answers
 * every query by reading that log file again and parsing only its complete lines. The constructor
 * must return before any other call is useful: it waits first for the "window <id>" line, which
 * gives the id, and then for the window to hold the focus. pastes(), return_keys() and
 * wait_for_pastes() are all built on lines(), so each sees everything logged so far.
 */
#include "target_window.h"

#include "core/process.h"

#include <stdexcept>

namespace nolu::test {
namespace {

// Turns a logged paste text back into the text itself: a backslash followed by n gives a line
// feed, and a backslash followed by any other character gives that character. The characters a, \,
// \, b, \, n, c become "a\b", a line feed, then "c". A lone backslash at the very end is kept as
// it is.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// The active window's id as xprop prints it on the root window, or 0.
unsigned long active_window() {
    process::Command command;
    command.program = "xprop";
    command.args = { "-root", "_NET_ACTIVE_WINDOW" };
    auto text = process::output_text(command);
    if (!text) return 0;
    // The last "0x" in the output starts the id, and stoul with base 16 accepts that prefix.
    // Output without any "0x" counts as no active window.
    std::size_t const at = text->rfind("0x");
    if (at == std::string::npos) return 0;
    return std::stoul(text->substr(at), nullptr, 16);
}

}

TargetWindow::TargetWindow(Options options) {
    fs::path const log = m_dir / "target.log";
    // The log exists, empty, before the window starts appending to it, so the first polls read a
    // real file.
    write_file(log, "");
    m_service = Service::start({ NOLU_TARGET_WINDOW_PATH, "--log", log.string(), "--instance", options.instance,
                                   "--class", options.class_name, "--read-delay", std::to_string(options.read_delay.count()) },
        {}, m_dir / "target.stderr");
    bool const created = wait_until([&] {
        for (auto const& line : lines())
            if (line.starts_with("window ")) {
                // 7 is the length of "window ", and the window prints its id in decimal.
                m_window = std::stoul(line.substr(7));
                return true;
            }
        return false;
    });
    if (!created) throw std::runtime_error("the target window did not start: " + read_file(m_dir / "target.stderr"));
    // Both must agree: the window's own "focus" line and the window manager's _NET_ACTIVE_WINDOW
    // on the root window. A FocusIn alone, or the active id alone, is not enough.
    bool const focused = wait_until([&] {
        bool has_focus = false;
        for (auto const& line : lines()) has_focus = has_focus || line == "focus";
        return has_focus && active_window() == m_window;
    });
    if (!focused) {
        std::string log_text;
        for (auto const& line : lines()) log_text += line + "; ";
        throw std::runtime_error("the target window " + std::to_string(m_window) + " did not become the active window ("
            + std::to_string(active_window()) + " is; log: " + log_text + read_file(m_dir / "target.stderr") + ")");
    }
}

std::vector<std::string> TargetWindow::lines() const {
    std::vector<std::string> result;
    std::string const text = read_file(m_dir / "target.log");
    // Whole lines only: a long paste line reaches the file in pieces, its end maybe not yet.
    std::size_t start = 0;
    // For text "a\nb", only "a" is returned; "b" waits until its line feed arrives.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    return result;
}

std::vector<Paste> TargetWindow::pastes() const {
    std::vector<Paste> result;
    for (auto const& line : lines()) {
        if (line.starts_with("paste-failed ")) {
            // 13 is the length of "paste-failed ", so the reason becomes the text.
            result.push_back({ "failed", line.substr(13) });
        } else if (line.starts_with("paste ")) {
            // 6 is the length of "paste ". The keys run up to the first blank and the escaped text
            // follows it; a line with no blank gives empty text.
            std::string_view rest = std::string_view(line).substr(6);
            std::size_t const blank = rest.find(' ');
            result.push_back({ std::string(rest.substr(0, blank)),
                blank == std::string_view::npos ? std::string() : unescape(rest.substr(blank + 1)) });
        }
    }
    return result;
}

std::size_t TargetWindow::return_keys() const {
    std::size_t count = 0;
    for (auto const& line : lines()) count += line == "key Return";
    return count;
}

bool TargetWindow::wait_for_pastes(std::size_t count, std::chrono::milliseconds timeout) const {
    // Failed pastes count toward `count` too, since pastes() includes them.
    return wait_until([&] { return pastes().size() >= count; }, timeout);
}

}
