#pragma once
// Internal to report: the report file written whole.
#include "core/result.h"

#include <filesystem>
#include <string_view>

namespace nolu::report {

// Writes `bytes` to a new owner-only file beside `path`, flushes it to disk and renames it
// over `path`: a reader finds the old file or the whole new one. The error is the system's text.
Result<void> replace_file(std::filesystem::path const& path, std::string_view bytes);

}
