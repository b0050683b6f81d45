/*
 * Reads environment variables only as valid UTF-8 text and derives the temporary directory from
 * TMPDIR, with "/tmp" as the fallback.
 */
#include "env.h"

#include "utf8.h"

#include <cstdlib>

namespace nolu::env {

std::optional<std::string> text(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string result(value);
    if (!utf8::is_valid(result)) return std::nullopt;
    return result;
}

std::string temp_dir() {
    auto value = text("TMPDIR");
    if (value && !value->empty()) return *value;
    return "/tmp";
}

}
