#include "clipboard_manager.h"

#include <algorithm>
#include <sstream>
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

std::vector<std::string> ClipboardManager::lines() const {
    std::vector<std::string> result;
    std::istringstream in(read_file(m_dir / "manager.log"));
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

std::vector<std::string> ClipboardManager::taken() const {
    std::vector<std::string> texts;
    for (auto const& line : lines()) {
        if (!line.starts_with("took ")) continue;
        std::string text;
        for (std::size_t i = 5; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) text += line[++i] == 'n' ? '\n' : line[i];
            else text += line[i];
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

}
