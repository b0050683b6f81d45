// The command table: every command the web interface calls, its arguments and its body.
#include "lib/lib.h"

#include "lib/command_arguments.h"
#include "lib/command_bodies.h"

#include "ai/ai.h"
#include "config/config.h"
#include "download/download.h"
#include "report/report.h"
#include "storage/history.h"
#include "storage/keyring.h"
#include "storage/platform.h"

#include <array>
#include <exception>
#include <functional>
#include <memory>

namespace nolu::app {
namespace {

using shell::Invocation;
using shell::Json;

// The answer overloads turn a Result into the one reply. A void result resolves with null, a
// string resolves as a JSON string, and JSON resolves as it is. Any error rejects with its
// message.
void answer(Invocation& invocation, Result<void> const& result) {
    if (result) invocation.responder.resolve(nullptr);
    else invocation.responder.reject(result.error().message);
}

void answer(Invocation& invocation, Result<std::string> const& result) {
    if (result) invocation.responder.resolve(Json(*result));
    else invocation.responder.reject(result.error().message);
}

void answer(Invocation& invocation, Result<Json> const& result) {
    if (result) invocation.responder.resolve(*result);
    else invocation.responder.reject(result.error().message);
}

// ---- Inline rows --------------------------------------------------------------------------

void run_get_settings(Invocation& invocation, AppState const& state) {
    // The settings are answered as serialised JSON text through resolve_json, using the same
    // serialiser that update_settings uses for its event.
    invocation.responder.resolve_json(config::serialize_settings(get_settings(state)));
}

void run_update_settings(Invocation& invocation, AppState const& state) {
    Arguments arguments(invocation);
    auto settings = arguments.settings("settings");
    // A failed decode has already rejected the invocation inside Arguments, so the row returns
    // without answering.
    if (!settings) return;
    answer(invocation, update_settings(shell::app_handle(), state, std::move(*settings)));
}

void run_setup_status(Invocation& invocation, AppState const& state) { invocation.responder.resolve(setup_status(state)); }

void run_model_catalog(Invocation& invocation, AppState const&) { invocation.responder.resolve(model_catalog()); }

void run_history_list(Invocation& invocation, AppState const&) {
    Arguments arguments(invocation);
    auto query = arguments.text("query");
    if (!query) return;
    // limit may be absent or null, in which case history_list gets an empty optional. A present
    // value that is not an integer rejects.
    auto limit = arguments.optional_integer("limit");
    if (!limit) return;
    answer(invocation, storage::history_list(*query, *limit));
}

void run_history_delete(Invocation& invocation, AppState const&) {
    Arguments arguments(invocation);
    auto id = arguments.integer("id");
    if (!id) return;
    answer(invocation, storage::history_delete(*id));
}

void run_history_clear(Invocation& invocation, AppState const&) { answer(invocation, storage::history_clear()); }

void run_history_export_csv(Invocation& invocation, AppState const&) {
    Arguments arguments(invocation);
    auto query = arguments.text("query");
    if (!query) return;
    // Arguments are decoded in order, so when several are bad the rejection names the first one
    // that fails.
    auto stamp = arguments.text("stamp");
    if (!stamp) return;
    answer(invocation, storage::history_export_csv(*query, *stamp));
}

void run_get_diagnostics(Invocation& invocation, AppState const& state) {
    invocation.responder.resolve(get_diagnostics(state));
}

void run_secret_is_plaintext(Invocation& invocation, AppState const&) {
    invocation.responder.resolve(storage::secret_is_plaintext());
}

void run_platform_warning(Invocation& invocation, AppState const&) {
    invocation.responder.resolve(storage::platform_warning());
}

void run_open_url(Invocation& invocation, AppState const&) {
    Arguments arguments(invocation);
    auto url = arguments.text("url");
    if (!url) return;
    answer(invocation, open_url(*url));
}

void run_open_privacy_settings(Invocation& invocation, AppState const&) {
    Arguments arguments(invocation);
    // Nothing to open on this desktop; the text is only checked.
    if (!arguments.text("which")) return;
    invocation.responder.resolve(nullptr);
}

// Answers with the compiled APP_VERSION_TEXT constant and does not read the context's version.
void run_app_version(Invocation& invocation, AppState const&) { invocation.responder.resolve(APP_VERSION_TEXT); }

// ---- Task rows ----------------------------------------------------------------------------

void run_download_engine(Invocation& invocation, AppState const&) {
    // Task rows run on a task spawned by dispatch_command, so their downloads and network calls
    // run off the thread that called dispatch_command.
    Arguments arguments(invocation);
    auto gpu = arguments.boolean("gpu");
    if (!gpu) return;
    answer(invocation, download::download_engine(shell::app_handle(), *gpu));
}

void run_download_model(Invocation& invocation, AppState const& state) {
    Arguments arguments(invocation);
    auto model = arguments.text("model");
    if (!model) return;
    answer(invocation, download::download_model(shell::app_handle(), state, *model));
}

void run_submit_report(Invocation& invocation, AppState const& state) {
    Arguments arguments(invocation);
    // report is checked first, then stamp, then createdAt. The first one missing or mistyped is
    // named in the rejection, and the rest are not read.
    auto report = arguments.report("report");
    if (!report) return;
    auto stamp = arguments.text("stamp");
    if (!stamp) return;
    auto created_at = arguments.text("createdAt");
    if (!created_at) return;
    answer(invocation, report::submit_report(state, *report, *stamp, *created_at));
}

void run_ai_test(Invocation& invocation, AppState const& state) {
    // Only the ai field is copied, so the test runs on that snapshot whatever the settings become
    // meanwhile.
    AiSettings const ai = state.settings->copy_field(&Settings::ai);
    answer(invocation, ai::ai_test(ai));
}

// ---- The table ----------------------------------------------------------------------------

enum class Runs { Inline, Task };

// name must match invocation.command exactly. runs decides whether dispatch_command calls the body
// on the calling thread or on a spawned task. run is a plain function pointer, which lets the
// table be constexpr.
struct Command {
    std::string_view name;
    Runs runs;
    void (*run)(Invocation&, AppState const&);
};

// The array size must equal the row count. Lookup is a linear search in which the first matching
// name wins.
constexpr std::array<Command, 18> COMMANDS { {
    { "get_settings", Runs::Inline, run_get_settings },
    { "update_settings", Runs::Inline, run_update_settings },
    { "setup_status", Runs::Inline, run_setup_status },
    { "model_catalog", Runs::Inline, run_model_catalog },
    { "download_engine", Runs::Task, run_download_engine },
    { "download_model", Runs::Task, run_download_model },
    { "history_list", Runs::Inline, run_history_list },
    { "history_delete", Runs::Inline, run_history_delete },
    { "history_clear", Runs::Inline, run_history_clear },
    { "history_export_csv", Runs::Inline, run_history_export_csv },
    { "submit_report", Runs::Task, run_submit_report },
    { "get_diagnostics", Runs::Inline, run_get_diagnostics },
    { "ai_test", Runs::Task, run_ai_test },
    { "secret_is_plaintext", Runs::Inline, run_secret_is_plaintext },
    { "platform_warning", Runs::Inline, run_platform_warning },
    { "open_url", Runs::Inline, run_open_url },
    { "open_privacy_settings", Runs::Inline, run_open_privacy_settings },
    { "app_version", Runs::Inline, run_app_version },
} };

// Runs one row and makes sure its caller hears back once, whatever the body does.
void run_answered(Command const& command, Invocation& invocation, AppState const& state) {
    // If the body returns while the responder is still pending, the caller gets an "unanswered"
    // rejection. If the body throws, the rejection carries e.what() when the exception is a
    // std::exception.
    try {
        command.run(invocation, state);
        if (invocation.responder.is_pending())
            invocation.responder.reject("コマンド " + invocation.command + " が応答しませんでした");
    } catch (std::exception const& e) {
        invocation.responder.reject("コマンド " + invocation.command + " の実行に失敗: " + e.what());
    } catch (...) {
        invocation.responder.reject("コマンド " + invocation.command + " の実行に失敗");
    }
}

}

// Returns false only when no row has the name, and the invocation is then left untouched. Inline
// rows are answered before this returns; task rows are answered later on their task.
bool dispatch_command(shell::Invocation& invocation, AppState const& state) {
    auto const found = std::ranges::find(COMMANDS, std::string_view(invocation.command), &Command::name);
    if (found == COMMANDS.end()) return false;
    Command const& command = *found;
    if (command.runs == Runs::Inline) {
        run_answered(command, invocation, state);
        return true;
    }
    // The task owns the invocation from here on; the shell's copy is left empty.
    auto owned = std::make_shared<Invocation>(std::move(invocation));
    // command is captured by reference, which stays valid because it points into the static
    // COMMANDS table. state is captured by copy, so the task holds its own AppState. The shared
    // pointer keeps the invocation alive until the task finishes.
    auto spawned = shell::spawn_task(std::function<void()>([&command, state, owned] { run_answered(command, *owned, state); }));
    // When the task cannot start, the invocation is rejected here. true is still returned, because
    // the name was found and the caller has been answered.
    if (!spawned) owned->responder.reject("コマンド " + owned->command + " を開始できません: " + spawned.error().message);
    return true;
}

}
