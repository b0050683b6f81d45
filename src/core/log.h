#pragma once
// One-line diagnostics: each line goes out in a single write(2), so lines from several
// threads never interleave. The caller writes the bracketed topic as part of the line.
#include <fmt/format.h>

#include <string_view>

namespace nolu::log {

void out(std::string_view line);  // standard output: progress
void err(std::string_view line);  // standard error: failures and warnings

template <typename... Args> void info(fmt::format_string<Args...> format, Args&&... args) {
    out(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args> void warn(fmt::format_string<Args...> format, Args&&... args) {
    err(fmt::format(format, std::forward<Args>(args)...));
}

}
