#pragma once
// The updater's own temporary files: the downloaded package in the temporary folder and the
// new executable beside the old one. Each is held under an exclusive flock while it is in use,
// so that the sweep for those an update cut short (a kill, a logout, a power cut) leaves it be.
#include "core/result.h"
#include "core/unique_fd.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::shell::updater::detail {

// "nolu-update-": the downloaded package, in the temporary folder.
std::string staging_stem();
// ".<program>.update-": the new executable while it is written beside `executable`.
std::string install_stem(std::filesystem::path const& executable);
// The folder `path` lies in ("." for a bare name).
std::filesystem::path folder_of(std::filesystem::path const& path);

// A new owner-only file `folder`/`stem` + six letters and digits, locked; `name` is set to its
// path. The error is the system's text.
Result<UniqueFd> create_locked(std::filesystem::path const& folder, std::string_view stem, std::string& name);

// Removes the files of `folder` named `stem` + six letters and digits that are regular files of
// this user and that no one holds locked. Gives the paths removed.
std::vector<std::filesystem::path> remove_stale(std::filesystem::path const& folder, std::string_view stem);

}
