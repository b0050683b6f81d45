// The shell's own commands ("plugin:…|…") that the pages call.
#include "internal.h"

#include "core/log.h"

namespace nolu::shell {
namespace {

// Absent keys and values that are not JSON integers give nullopt, so 1.5 or "3" is refused rather
// than converted.
std::optional<std::int64_t> integer_argument(Invocation const& invocation, char const* key) {
    auto const found = invocation.args.find(key);
    if (found == invocation.args.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

std::optional<std::string> text_argument(Invocation const& invocation, char const* key) {
    auto const found = invocation.args.find(key);
    if (found == invocation.args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Rejects a missing event, handler or calling window; otherwise answers a fresh id from that
// window's counter, so ids are per window and rise with each listen. The handler number is stored
// as given.
void event_listen(Invocation& invocation) {
    auto event = text_argument(invocation, "event");
    if (!event) return invocation.responder.reject(argument_error_message(invocation.command, "event"));
    auto handler = integer_argument(invocation, "handler");
    if (!handler) return invocation.responder.reject(argument_error_message(invocation.command, "handler"));
    auto* record = find_window(invocation.window);
    if (!record) return invocation.responder.reject("ウィンドウがありません: " + invocation.window);
    std::int64_t const id = record->next_listener_id++;
#ifdef NOLU_AUTOMATION
    // Test builds: a test sees in the log when a window's page has begun to follow an event.
    log::info("[shell] {} がイベント {} を待ち受けます", record->label, *event);
#endif
    record->listeners.emplace(id, Listener { std::move(*event), *handler });
    invocation.responder.resolve(id);
}

// Always resolves null: an unknown window, unknown id, or id listening to a different event name
// is ignored, so a repeated unlisten is harmless.
void event_unlisten(Invocation& invocation) {
    auto event = text_argument(invocation, "event");
    if (!event) return invocation.responder.reject(argument_error_message(invocation.command, "event"));
    auto id = integer_argument(invocation, "eventId");
    if (!id) return invocation.responder.reject(argument_error_message(invocation.command, "eventId"));
    if (auto* record = find_window(invocation.window)) {
        auto found = record->listeners.find(*id);
        if (found != record->listeners.end() && found->second.event == *event) record->listeners.erase(found);
    }
    invocation.responder.resolve(nullptr);
}

void resources_close(Invocation& invocation) {
    auto const found = invocation.args.find("rid");
    // Only a non-negative integer up to UINT32_MAX is accepted, so -1 or 4294967296 is refused
    // before the narrowing get below.
    if (found == invocation.args.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() > UINT32_MAX)
        return invocation.responder.reject(argument_error_message(invocation.command, "rid"));
    auto const rid = found->get<std::uint32_t>();
    if (!close_resource(rid)) return invocation.responder.reject("リソースがありません: " + std::to_string(rid));
    invocation.responder.resolve(nullptr);
}

void process_restart(Invocation& invocation) {
    auto const& restart = state().restart;
    // Without a hook the call is rejected; the hook's error message becomes the rejection text as
    // is, and success resolves null.
    if (!restart) return invocation.responder.reject("再起動できません");
    if (auto restarted = restart(); !restarted) return invocation.responder.reject(restarted.error().message);
    invocation.responder.resolve(nullptr);
}

}

void install_builtin_commands() {
    // try_emplace leaves an existing key untouched, so a command registered under one of these
    // keys before this runs is kept over the built-in.
    auto& commands = state().shell_commands;
    // Later code may have replaced one of these before the shell started.
    commands.try_emplace("plugin:event|listen", event_listen);
    commands.try_emplace("plugin:event|unlisten", event_unlisten);
    commands.try_emplace("plugin:resources|close", resources_close);
    commands.try_emplace("plugin:process|restart", process_restart);
}

}
