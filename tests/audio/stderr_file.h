#pragma once
// Standard error sent to a file while it lives, so a test can wait for a line that another
// thread prints and still see every line at the end.
#include "core/unique_fd.h"
#include "support/support.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace nolu::test {

class StderrFile {
public:
    StderrFile() : m_path(m_dir / "stderr.txt") {
        std::fflush(stderr);
        m_saved.reset(::dup(STDERR_FILENO));
        UniqueFd file(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (file) ::dup2(file.get(), STDERR_FILENO);
    }
    ~StderrFile() { restore(); }
    StderrFile(StderrFile const&) = delete;
    StderrFile& operator=(StderrFile const&) = delete;

    std::string text() const { return read_file(m_path); }
    bool wait_for(std::string const& line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return wait_until([&] { return text().find(line) != std::string::npos; }, timeout);
    }
    void restore() {
        if (!m_saved) return;
        std::fflush(stderr);
        ::dup2(m_saved.get(), STDERR_FILENO);
        m_saved = UniqueFd();
    }

private:
    TempDir m_dir;
    fs::path m_path;
    UniqueFd m_saved;
};

}
