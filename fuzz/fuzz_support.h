#pragma once
// Shared by the fuzz targets: splitting one input into several values, and the failure that
// libFuzzer reports with the input that caused it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::fuzz {

// A property broke: print why and abort, so libFuzzer keeps the input as a crash artefact.
[[noreturn]] inline void fail(char const* what) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}
inline void check(bool holds, char const* what) {
    if (!holds) fail(what);
}

// The input cut at NUL bytes into at most `count` parts (the last part keeps the rest).
inline std::vector<std::string_view> split_input(std::uint8_t const* data, std::size_t size, std::size_t count) {
    std::string_view rest(reinterpret_cast<char const*>(data), size);
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        std::size_t const nul = rest.find('\0');
        if (nul == std::string_view::npos) break;
        parts.push_back(rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
    }
    parts.push_back(rest);
    while (parts.size() < count) parts.emplace_back();
    return parts;
}

}
