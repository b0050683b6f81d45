#pragma once
// Writing files whole: every byte of a buffer to a descriptor, and a file replaced so that a
// reader finds either the old one or the whole new one.
#include "result.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace nolu {

// Writes all of `bytes` to `fd`, going on after short writes and EINTR. The error is the
// system's text ("No space left on device").
Result<void> write_all(int fd, std::string_view bytes);

// Writes `bytes` to a new owner-only (0600) file in the folder of `path`, syncs it, renames it
// over `path` and syncs the folder. On failure `path` is left as it was and the new file is
// removed. The error is the system's text.
Result<void> replace_file(std::filesystem::path const& path, std::string_view bytes);

// Removes the new files that replace_file(path, …) left behind when its process was killed
// half-way: regular files named as it names them, nothing else. Gives the paths removed.
// Only safe while no other replace_file of `path` runs.
std::vector<std::filesystem::path> remove_unfinished_replacements(std::filesystem::path const& path);

}
