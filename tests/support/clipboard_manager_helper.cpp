#include "clipboard_manager.h"

#include "line_log.h"

#include <algorithm>
#include <stdexcept>

namespace nolu::test {

ClipboardManager::ClipboardManager() {
    fs::path const log = m_dir / "manager.log";
    write_file(log, "");
    m_service = Service::start({ NOLU_CLIPBOARD_MANAGER_PATH, "--log", log.string() }, {}, m_dir / "manager.stderr");
    bool const ready = wait_until([&] {
        auto const seen = lines();
        return std::find(seen.begin(), seen.end(), "ready") != seen.end();
    });
    if (!ready) throw std::runtime_error("the clipboard manager did not start: " + read_file(log));
}

std::vector<std::string> ClipboardManager::lines() const { return line_log::read_lines(m_dir / "manager.log"); }

std::vector<std::string> ClipboardManager::taken() const {
    std::vector<std::string> texts;
    for (auto const& line : lines())
        if (line.starts_with("took ")) texts.push_back(line_log::unescape(std::string_view(line).substr(5)));
    return texts;
}

}
