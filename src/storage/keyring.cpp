/*
 * Keeps the API key in the secret store through the secret-tool command, or keeps the key itself
 * when storing fails. store_api_key returns the value to save: a marker on success, the key on
 * failure. resolve_api_key turns a saved value back into the key. When the marker cannot be looked
 * up, a shared kept marker records that the empty key is only unresolved, so saving it again keeps
 * the marker instead of clearing the entry.
 */
#include "storage/keyring.h"

#include "core/log.h"
#include "core/process.h"
#include "core/utf8.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace nolu::storage {
namespace {

std::vector<std::string> const STORE_ARGS { "store", "--label=NOLU API key", "service", "NOLU", "account", "ai-api-key" };
std::vector<std::string> const CLEAR_ARGS { "clear", "service", "NOLU", "account", "ai-api-key" };
std::vector<std::string> const LOOKUP_ARGS { "lookup", "service", "NOLU", "account", "ai-api-key" };

// Set while the key in memory is empty only because it could not be read back.
struct UnresolvedKey {
    std::mutex mutex;
    std::optional<std::string> kept_marker;
};

// Held as a millisecond count in an atomic so the limit can be changed from one thread while
// another builds a command.
std::atomic<std::int64_t> g_time_limit_ms { std::chrono::milliseconds(KEYRING_TIME_LIMIT).count() };

std::chrono::milliseconds keyring_time_limit() { return std::chrono::milliseconds(g_time_limit_ms.load()); }

// Per thread, so last_store_failure reports only the calling thread's most recent store_api_key
// call.
thread_local std::optional<std::string> t_store_failure;

process::Command command_for(std::string program, std::vector<std::string> args) {
    process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.time_limit = keyring_time_limit();
    return command;
}

std::string time_out_text(std::chrono::milliseconds limit) {
    // Rounded up so a limit below a whole second never reads as 0: 1500 ms prints as 2.
    auto const seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    return "secret-tool が " + std::to_string(seconds) + " 秒以内に応答しません";
}

UnresolvedKey& unresolved_key() {
    static UnresolvedKey state;
    return state;
}

std::optional<std::string> kept_marker() {
    auto& state = unresolved_key();
    std::lock_guard lock(state.mutex);
    return state.kept_marker;
}

void set_kept_marker(std::optional<std::string> marker) {
    auto& state = unresolved_key();
    std::lock_guard lock(state.mutex);
    state.kept_marker = std::move(marker);
}

// The tool's own messages could quote what it was given; the key never goes into a log.
std::string without_key(std::string text, std::string const& key) {
    if (key.empty()) return text;
    // The search restarts three bytes past each replacement, just after the inserted ***: key abc
    // in "abc:abc" gives "***:***".
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
        text.replace(at, key.size(), "***");
    return text;
}

// Runs the store command line; nothing on success, else the error text.
std::optional<std::string> run_store(std::string const& key) {
    auto command = command_for("secret-tool", STORE_ARGS);
    command.input = process::Input::Pipe;
    command.input_bytes = key;
    command.output = process::Output::Discard;
    command.error_output = process::Output::Capture;
    auto const outcome = process::run(command);
    if (outcome.failure) {
        switch (outcome.failure->stage) {
        case process::Stage::Start: return "secret-tool を実行できません: " + outcome.failure->message;
        case process::Stage::Write: return "secret-tool へ書き込めません: " + outcome.failure->message;
        case process::Stage::Wait: return "secret-tool の終了を待てません: " + outcome.failure->message;
        }
    }
    // Success is checked before timed_out; any other exit returns the trimmed error output, and
    // even an empty text counts as failure because the optional is set.
    if (outcome.finished->success()) return std::nullopt;
    if (outcome.finished->timed_out) return time_out_text(*command.time_limit);
    return std::string(utf8::trim(utf8::decode_lossy(outcome.finished->error_output)));
}

void run_clear() {
    auto command = command_for("secret-tool", CLEAR_ARGS);
    command.input = process::Input::Inherit;
    command.output = process::Output::Discard;
    command.error_output = process::Output::Discard;
    (void)process::run(command);  // a failed clear is silent: the file then holds ""
}

}

std::string store_api_key(std::string const& key) {
    t_store_failure.reset();
    if (key.empty()) {
        // An unresolved key is reported back as the marker, so saving the still-empty key keeps
        // the entry in the store.
        if (auto marker = kept_marker()) return *marker;
        run_clear();
        return "";
    }
    set_kept_marker(std::nullopt);  // the user's own key from here on
    auto const error = run_store(key);
    if (!error) return KEYRING_MARKER;
    std::string const line = "資格情報ストアに保存できないため平文で保存します: " + without_key(*error, key);
    log::err("[secret] " + line + "\n（Linux では `libsecret-tools` を入れると保護されます）");
    t_store_failure = line;
    return key;
}

std::string resolve_api_key(std::string const& stored) {
    if (stored == KEYRING_MARKER) {
        auto command = command_for("secret-tool", LOOKUP_ARGS);
        command.input = process::Input::Null;
        command.output = process::Output::Capture;
        command.error_output = process::Output::Capture;
        auto const outcome = process::run(command);
        std::string error;
        // Failures at any stage but start are reported as a failed wait, and a non-zero exit as a
        // missing item.
        if (outcome.failure && outcome.failure->stage == process::Stage::Start)
            error = "secret-tool を実行できません: " + outcome.failure->message;
        else if (outcome.failure)
            error = "secret-tool の終了を待てません: " + outcome.failure->message;
        else if (outcome.finished->timed_out)
            error = time_out_text(*command.time_limit);
        else if (!outcome.finished->success())
            error = "項目が見つかりません";
        if (!error.empty()) {
            log::err("[secret] 資格情報ストアから読めませんでした（入力し直しが必要です）: " + error);
            // Remembered so a later save of the resulting empty key keeps the marker instead of
            // clearing the stored entry.
            set_kept_marker(KEYRING_MARKER);
            return "";
        }
        // Trailing CR and LF bytes are then stripped, so a lookup printing the key and a newline
        // yields just the key.
        std::string key = utf8::decode_lossy(outcome.finished->output);
        while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
        set_kept_marker(std::nullopt);
        return key;
    }
    if (stored.starts_with("enc:v1:")) return "";  // a retired stored form
    // Any other value was saved as plain text and is used as it is.
    return stored;
}

bool secret_is_plaintext() {
    auto command = command_for("which", { "secret-tool" });
    // The probe uses its own limit in place of the keyring limit.
    command.time_limit = PROBE_TIME_LIMIT;
    command.input = process::Input::Inherit;
    command.output = process::Output::Discard;
    command.error_output = process::Output::Discard;
    auto const outcome = process::run(command);
    // Any outcome other than a successful run of which counts as plain text.
    return outcome.failure || !outcome.finished->success();
}

void set_keyring_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

std::optional<std::string> last_store_failure() { return t_store_failure; }

void mark_key_unresolved(std::string kept_marker) { set_kept_marker(std::move(kept_marker)); }

bool key_is_unresolved() { return kept_marker().has_value(); }

}
