#pragma once
// The AI key in the desktop keyring, reached only through `secret-tool`.
// Keyring entry: attributes service "NOLU", account "ai-api-key", label "NOLU API key".
#include <chrono>
#include <optional>
#include <string>

namespace nolu::storage {

// The marker that "settings.json" holds in place of a key kept in the keyring.
inline constexpr char KEYRING_MARKER[] = "keyring:v1";

// Turns the plain key into what the file stores: KEYRING_MARKER once the keyring took it,
// the key itself when the keyring refused it (with a two-line message), "" for no key.
// An empty key clears the keyring entry, unless the key is unresolved (below): then the
// entry is left alone and the kept marker is returned. Never fails.
std::string store_api_key(std::string const& key);

// Turns the stored value back into the plain key ("" for none). A failed lookup of
// KEYRING_MARKER prints one line, gives "" and leaves the key unresolved. Never fails.
std::string resolve_api_key(std::string const& stored);

// How long a `secret-tool` call may wait: the keyring may be asking the user to unlock it.
// A call past it is killed and fails like a refusal.
inline constexpr std::chrono::seconds KEYRING_TIME_LIMIT { 120 };
// The time limit of the `which` probe.
inline constexpr std::chrono::seconds PROBE_TIME_LIMIT { 5 };
// Test builds shorten KEYRING_TIME_LIMIT.
void set_keyring_time_limit(std::chrono::milliseconds limit);

// The user-readable line of this thread's last store_api_key when it failed (the key then
// went into the file as plain text), for the saver to show as a status; nothing otherwise.
std::optional<std::string> last_store_failure();

// True when the key would end up in the file as plain text: `which secret-tool` fails.
bool secret_is_plaintext();

// Marks the empty key in memory as unknown rather than the user's choice (the settings
// file could not be read or parsed): until a non-empty key is stored, saving an empty key
// keeps the keyring entry and stores `kept_marker` ("" or KEYRING_MARKER).
void mark_key_unresolved(std::string kept_marker);
bool key_is_unresolved();

}
