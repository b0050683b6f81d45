#pragma once
// The line logs that the tests' stand-in programs (the target window, the clipboard
// manager) write and their helpers read: one event a line, "\" and line feeds in texts
// escaped. Header-only, as the stand-ins link nothing of ours.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::test::line_log {

inline std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

inline std::string unescape(std::string_view text) {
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

// Flushed at once: the test reads the file while the program runs.
inline void append(std::FILE* log, std::string const& line) {
    std::fputs((line + "\n").c_str(), log);
    std::fflush(log);
}

// Whole lines only: a long line reaches the file in pieces, its end maybe not yet.
inline std::vector<std::string> read_lines(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

}
