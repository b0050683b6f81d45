#pragma once
// The settings: defaults, the strict JSON reader, the writers, and the file
// "settings.json" in the data directory. The records themselves are in config/settings.h.
#include "config/settings.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nolu::config {

// USERPROFILE, else HOME (each when set to valid UTF-8, even empty), else ".", joined
// with ".nolu". Only names the directory; never creates it.
std::filesystem::path config_dir();
// config_dir() / "settings.json".
std::filesystem::path settings_path();
// Creates `dir` with every missing ancestor. `dir` itself is owner-only (0700), since it holds
// the user's texts: made so, or an existing folder of this user made so (another user's is
// left as it is); the ancestors get 0777 before the umask.
std::error_code create_private_directories(std::filesystem::path const& dir);

// Fresh values at every call; presets are the built-in ones.
Settings default_settings();
AiSettings default_ai_settings();

// Reads "settings.json" once at start. Never fails: a missing file or one that is not UTF-8
// gives the defaults silently; one that cannot be read (no permission, not a regular file: a
// FIFO or a symbolic link, which are never opened through) or does not parse gives the
// defaults and a "[config]" line; the key comes from the keyring.
Settings load_settings();

// Writes the settings whole as pretty JSON, the key replaced by what the keyring returned.
// The file is replaced at once (a new file, mode 0600 from the start, renamed over the old
// one), so concurrent saves never mix. `settings` itself keeps the plain key.
// The first save over a file that load_settings could not read keeps that file first as
// "settings.json.broken" beside it: the entry itself is moved there (a regular file made 0600,
// a link or a FIFO as it is), replacing an older one, with a "[config]" line.
Result<void> save_settings(Settings const& settings);

// Removes the temporary files of saves cut short (the process killed half-way), with a
// "[config]" line each; beside the settings file and, when that is a link, beside the file it
// leads to. Called once at start, when no other nolu can be saving.
void remove_unfinished_saves();
// Takes group and others off an existing data folder of this user (scripts make it with the
// umask); creates nothing.
void make_config_dir_private();

// Reads a Settings from the text of a file: one leading U+FEFF removed, white space around
// the one value, nothing after it. Errors name the line and column.
Result<Settings> settings_from_json_text(std::string_view text);
// The same record rules for a value already parsed (the `update_settings` argument).
Result<Settings> settings_from_json(nlohmann::ordered_json const& value);

// The settings as a JSON object, keys in field order, the plain key included.
nlohmann::ordered_json settings_to_json(Settings const& settings);
// Compact text (no white space between tokens): the "settings-changed" payload and the
// `get_settings` answer.
std::string serialize_settings(Settings const& settings);
// Pretty text as the file holds it: two-space indent, no line break at the end.
std::string serialize_settings_pretty(Settings const& settings);

}
