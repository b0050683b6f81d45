#pragma once
// Environment variables, read the way every module needs them.
#include <optional>
#include <string>

namespace nolu::env {

// The value when the variable is set to valid UTF-8 text (possibly empty), else nothing.
std::optional<std::string> text(char const* name);
// The system temporary directory: TMPDIR when set to non-empty text, else "/tmp".
std::string temp_dir();

}
