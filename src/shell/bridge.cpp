// The command bridge: messages from the pages, answers, events and channels back to them.
#include "internal.h"

#include "core/log.h"
#include "core/utf8.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace nolu::shell {
namespace {

// Used as the body of a function whose only argument is `message`. A page without __nolu_receive
// ignores the call.
constexpr char const RECEIVE_BODY[] =
    "if (typeof window.__nolu_receive === 'function') window.__nolu_receive(message);";

// Events sent many times a second (the level meter's): each call into a page, and each wake-up
// of the main thread, costs about as much as the work it carries, so these wait in the FIFO
// without waking it and go to the page together, at most this late.
constexpr char const* BATCHED_EVENTS[] = { "audio-level" };
constexpr std::chrono::milliseconds BATCH_INTERVAL { 100 };

// Linear scan of BATCHED_EVENTS; only "audio-level" is batched.
bool is_batched(std::string_view event) {
    return std::ranges::find(BATCHED_EVENTS, event) != std::end(BATCHED_EVENTS);
}

// Invalid UTF-8 is replaced first because GVariant strings must be valid UTF-8. The JavaScript
// call is fire-and-forget, with no cancellable and no completion callback, so its result is never
// seen.
void send_to_page(WindowRecord& window, std::string const& message_json) {
    std::string const text = utf8::is_valid(message_json) ? message_json : utf8::decode_lossy(message_json);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "message", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(window.view, RECEIVE_BODY, -1, g_variant_dict_end(&arguments),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Compact output, with invalid UTF-8 replaced instead of throwing, like the report module's dump.
std::string dump(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Builds the answer text by hand and inserts value_json unparsed, so callers must pass valid JSON.
// Id 7, field "value" and "true" give {"kind":"answer","id":7,"value":true}.
std::string answer_message(std::int64_t id, std::string const& field, std::string const& value_json) {
    return "{\"kind\":\"answer\",\"id\":" + std::to_string(id) + ",\"" + field + "\":" + value_json + "}";
}

// Rejects only when no answer has been given yet, so an earlier answer is never followed by a
// second one.
void reject_now(Responder& responder, std::string message) {
    if (responder.is_pending()) responder.reject(std::move(message));
}

// "plugin:" commands must pass the permission list for the calling window and exist in the shell
// command table. The process exit and every autostart command are refused whatever the permissions
// say. Any other command goes to the app's handler, and a false return (or no handler) is answered
// as unknown if still pending.
void dispatch(Invocation& invocation) {
    auto& shell = state();
    // Copied so the unknown-command text still has the name if a handler moves the invocation's
    // fields.
    std::string const command = invocation.command;
    if (command.starts_with("plugin:")) {
        bool const refused_always = command == "plugin:process|exit" || command.starts_with("plugin:autostart|");
        if (refused_always || !shell.config.permissions.allows(command, invocation.window)) {
            invocation.responder.reject("許可されていないコマンドです: " + command);
            return;
        }
        auto found = shell.shell_commands.find(command);
        if (found == shell.shell_commands.end()) {
            invocation.responder.reject("このコマンドは使えません: " + command);
            return;
        }
        found->second(invocation);
        return;
    }
    bool handled = false;
    if (shell.command_handler) handled = shell.command_handler(invocation);
    if (!handled) reject_now(invocation.responder, unknown_command_message(command));
}

// Runs for each message the page posts to the "nolu" handler. data is the WindowRecord passed in
// attach_bridge.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    auto& shell = state();
    if (!is_own_uri(webkit_web_view_get_uri(record->view))) {
        // A page that is not ours gets no answer at all.
        ++shell.refused_calls;
        log::warn("[shell] 自アプリ以外のページからの呼び出しを拒否（{}）", record->label);
        return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!jsc_value_is_string(value)) return;
    g_autofree char* text = jsc_value_to_string(value);
    PageCall call = decode_page_message(text ? std::string_view(text) : std::string_view());
    if (call.outcome == PageCall::Outcome::Ignore) return;
    // The responder records the page generation, so an answer that arrives after the page reloaded
    // is dropped rather than shown to the new page.
    Invocation invocation { call.command, std::move(call.args), record->label,
        ResponderAccess::make(call.command, record->label, record->page_generation, call.id) };
    if (call.outcome == PageCall::Outcome::Refuse) {
        invocation.responder.reject(std::move(call.refusal));
        return;
    }
    // Every call is answered once, also when a handler throws.
    try {
        dispatch(invocation);
    } catch (std::exception const& e) {
        reject_now(invocation.responder, "コマンド " + call.command + " の実行に失敗: " + e.what());
    } catch (...) {
        reject_now(invocation.responder, "コマンド " + call.command + " の実行に失敗");
    }
}

// Events fan out on the main thread: each listener registered for the event in any window gets its
// own message carrying its listener and handler ids.
class WindowsAppHandle : public AppHandle {
public:
    void emit_json(std::string_view event, std::string payload_json) override {
        // Checked on the caller's thread because the payload is spliced unparsed into every
        // message; an invalid payload is logged and dropped.
        if (!Json::accept(payload_json)) {
            log::warn("[shell] イベント {} のペイロードが JSON ではありません", event);
            return;
        }
        std::string name(event);
        bool const batched = is_batched(name);
        auto deliver = [name = std::move(name), payload = std::move(payload_json), batched] {
            std::string const name_json = dump(Json(name));
            for (auto& record : state().windows) {
                for (auto const& [listener_id, listener] : record->listeners) {
                    if (listener.event != name) continue;
                    std::string message = "{\"kind\":\"event\",\"event\":" + name_json + ",\"listener\":"
                        + std::to_string(listener_id) + ",\"handler\":" + std::to_string(listener.handler)
                        + ",\"payload\":" + payload + "}";
                    if (batched) record->held_events.push_back(std::move(message));
                    else deliver_to_page(*record, message);
                }
            }
        };
        // A batched event only queues into held_events after a delay of up to BATCH_INTERVAL. It
        // reaches the page at that window's next flush_held_events, which each direct delivery
        // runs first.
        if (batched) post_to_main_deferred(std::move(deliver), BATCH_INTERVAL);
        else post_to_main(std::move(deliver));
    }
};

WindowsAppHandle& windows_app_handle() {
    static WindowsAppHandle handle;
    return handle;
}

// Ids start at 1 and only count up, so the counter does not hand out a closed id again. The mutex
// guards both the map and the counter.
struct Resources {
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<Resource>> items;
    std::uint32_t next_id = 1;
};

Resources& resources() {
    static Resources table;
    return table;
}

}

// ---- Delivery -----------------------------------------------------------------------------

// Calls into a page run in the order they are made, so held events go first and nothing overtakes.
void deliver_to_page(WindowRecord& window, std::string const& message_json) {
    flush_held_events(window);
    send_to_page(window, message_json);
}

void flush_all_held_events() {
    for (auto& record : state().windows) flush_held_events(*record);
}

// A single held message goes as it is. Several are joined into one
// {"kind":"batch","messages":[...]} call, so three held events cost one call into the page.
void flush_held_events(WindowRecord& window) {
    if (window.held_events.empty()) return;
    if (window.held_events.size() == 1) {
        // Moved out before the clear so the text survives it.
        std::string const single = std::move(window.held_events.front());
        window.held_events.clear();
        send_to_page(window, single);
        return;
    }
    std::string batch = "{\"kind\":\"batch\",\"messages\":[";
    for (std::size_t i = 0; i < window.held_events.size(); ++i) {
        if (i > 0) batch += ',';
        batch += window.held_events[i];
    }
    batch += "]}";
    window.held_events.clear();
    send_to_page(window, batch);
}

// Looks the window up by label. A closed window, or a page loaded since the message was made
// (another generation), drops it.
void deliver_to_page(std::string const& label, std::uint64_t generation, std::string const& message_json) {
    auto* record = find_window(label);
    if (record && record->page_generation == generation) deliver_to_page(*record, message_json);
}

// The record's address is the signal's data, so the WindowRecord must stay at that address while
// the handler is connected.
void attach_bridge(WindowRecord& window, WebKitUserContentManager* manager) {
    g_signal_connect(manager, "script-message-received::nolu", G_CALLBACK(on_script_message), &window);
    webkit_user_content_manager_register_script_message_handler(manager, "nolu");
}

// ---- Responder ----------------------------------------------------------------------------

struct Responder::Target {
    std::string command;
    std::string window;
    std::uint64_t generation = 0;
    std::int64_t call_id = 0;
};

// The Target is shared and moved between responders. The first resolve or reject takes it out, so
// any later answer does nothing.
Responder ResponderAccess::make(std::string command, std::string window, std::uint64_t generation, std::int64_t call_id) {
    return Responder(std::make_shared<Responder::Target>(
        Responder::Target { std::move(command), std::move(window), generation, call_id }));
}

// A still-pending responder that is overwritten first rejects its own call, so that call is not
// left unanswered.
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (is_pending()) reject("コマンド " + m_target->command + " が応答しませんでした");
        m_target = std::move(other.m_target);
    }
    return *this;
}

// A responder dropped without answering rejects the call, which covers a handler that returns
// without using it.
Responder::~Responder() {
    if (is_pending()) reject("コマンド " + m_target->command + " が応答しませんでした");
}

void Responder::resolve(Json const& value) { resolve_json(dump(value)); }

// The answer is posted to the main thread, where deliver_to_page checks the window and generation.
// A value that is not JSON becomes an error answer instead of a broken message.
void Responder::resolve_json(std::string value_json) {
    if (!m_target) return;
    auto target = std::move(m_target);
    if (!Json::accept(value_json)) {
        post_to_main([target, message = answer_message(target->call_id, "error",
                          dump(Json("コマンド " + target->command + " の結果が JSON ではありません")))] {
            deliver_to_page(target->window, target->generation, message);
        });
        return;
    }
    post_to_main([target, message = answer_message(target->call_id, "value", value_json)] {
        deliver_to_page(target->window, target->generation, message);
    });
}

void Responder::reject(std::string message) {
    if (!m_target) return;
    auto target = std::move(m_target);
    post_to_main([target, text = answer_message(target->call_id, "error", dump(Json(std::move(message))))] {
        deliver_to_page(target->window, target->generation, text);
    });
}

// ---- Commands -----------------------------------------------------------------------------

void set_command_handler(CommandHandler handler) { state().command_handler = std::move(handler); }

// Registering under an existing key replaces the earlier command.
void register_shell_command(std::string key, ShellCommand command) {
    state().shell_commands[std::move(key)] = std::move(command);
}

void set_restart_hook(std::function<Result<void>()> restart) { state().restart = std::move(restart); }

std::string unknown_command_message(std::string_view command) { return "不明なコマンドです: " + std::string(command); }

std::string argument_error_message(std::string_view command, std::string_view key) {
    return "コマンド " + std::string(command) + " の引数 " + std::string(key) + " が不正です";
}

// ---- Events -------------------------------------------------------------------------------

AppHandle& app_handle() { return windows_app_handle(); }

// Aliasing constructor with an empty owner: the pointer owns nothing and points at the
// function-static handle, which is never freed through it.
std::shared_ptr<AppHandle> shared_app_handle() {
    return std::shared_ptr<AppHandle>(std::shared_ptr<void>(), &windows_app_handle());
}

// ---- Channels -----------------------------------------------------------------------------

struct Channel::State {
    std::string window;
    std::uint64_t generation = 0;
    std::uint64_t id = 0;
    std::mutex mutex;
    std::uint64_t next_index = 0;
    bool closed = false;
};

// The argument must be an object whose "__channel__" is an unsigned number. Anything else gives
// the standard argument error for that key.
Result<Channel> Channel::from_argument(Invocation const& invocation, std::string_view key) {
    std::string const name(key);
    auto const found = invocation.args.find(name);
    if (found == invocation.args.end() || !found->is_object() || !found->contains("__channel__")
        || !(*found)["__channel__"].is_number_unsigned())
        return Error { argument_error_message(invocation.command, key) };
    auto channel_state = std::make_shared<State>();
    channel_state->window = invocation.window;
    // The generation comes from the responder while it still holds its target. Otherwise it comes
    // from the window's current page, but only on the main thread. Failing both, it stays 0.
    if (invocation.responder.m_target) {
        channel_state->generation = invocation.responder.m_target->generation;
    } else if (auto* record = is_main_thread() ? find_window(invocation.window) : nullptr) {
        channel_state->generation = record->page_generation;
    }
    channel_state->id = (*found)["__channel__"].get<std::uint64_t>();
    return Channel(std::move(channel_state));
}

// Moving over a live channel closes it first, so its page receives the end message.
Channel& Channel::operator=(Channel&& other) noexcept {
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}

Channel::~Channel() { close(); }

std::uint64_t Channel::id() const { return m_state ? m_state->id : 0; }

void Channel::send(Json const& message) {
    if (!m_state) return;
    auto& channel = *m_state;
    // The index is taken and the delivery posted under one lock, so indexes reach the FIFO in order.
    std::lock_guard lock(channel.mutex);
    // Sends after close are dropped. Two sends and then a close give indexes 0 and 1, then an end
    // carrying index 2.
    if (channel.closed) return;
    std::string text = "{\"kind\":\"channel\",\"channel\":" + std::to_string(channel.id) + ",\"index\":"
        + std::to_string(channel.next_index++) + ",\"message\":" + dump(message) + "}";
    post_to_main([window = channel.window, generation = channel.generation, text = std::move(text)] {
        deliver_to_page(window, generation, text);
    });
}

// Runs at most once per channel state. The end message carries the index the next message would
// have had, so the page can tell whether any message is missing.
void Channel::close() {
    if (!m_state) return;
    auto& channel = *m_state;
    std::lock_guard lock(channel.mutex);
    if (channel.closed) return;
    channel.closed = true;
    std::string text = "{\"kind\":\"channel\",\"channel\":" + std::to_string(channel.id) + ",\"index\":"
        + std::to_string(channel.next_index) + ",\"end\":true}";
    post_to_main([window = channel.window, generation = channel.generation, text = std::move(text)] {
        deliver_to_page(window, generation, text);
    });
}

// ---- Resources ----------------------------------------------------------------------------

std::uint32_t add_resource(std::shared_ptr<Resource> resource) {
    auto& table = resources();
    std::lock_guard lock(table.mutex);
    // Taken under the lock, so two threads never get the same id.
    std::uint32_t const rid = table.next_id++;
    table.items.emplace(rid, std::move(resource));
    return rid;
}

// Returns a shared copy, so the resource stays alive for the caller even if another thread closes
// it meanwhile.
std::shared_ptr<Resource> find_resource(std::uint32_t rid) {
    auto& table = resources();
    std::lock_guard lock(table.mutex);
    auto found = table.items.find(rid);
    return found == table.items.end() ? nullptr : found->second;
}

// The lock_guard is declared after closing, so it unlocks first; only then is the resource
// released. Its destructor can therefore use this table without deadlocking.
bool close_resource(std::uint32_t rid) {
    std::shared_ptr<Resource> closing;  // released after the lock
    auto& table = resources();
    std::lock_guard lock(table.mutex);
    auto found = table.items.find(rid);
    // Returns false for an unknown id or one already closed.
    if (found == table.items.end()) return false;
    closing = std::move(found->second);
    table.items.erase(found);
    return true;
}

}
