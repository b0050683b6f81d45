#include "inject.h"

#include "clipboard.h"
#include "injection_guard.h"

#include "core/log.h"
#include "core/process.h"
#include "core/utf8.h"
#include "storage/platform.h"

#include <chrono>

namespace nolu::inject {
namespace {

enum class Tool { Wtype, Ydotool };

// A typing tool that hangs (a compositor that stopped answering) is given up: the base, and
// more for each byte of a long text.
constexpr std::chrono::seconds TOOL_TIME_LIMIT { 10 };
constexpr std::chrono::milliseconds TOOL_TIME_PER_BYTE { 50 };

process::Command tool_command(std::string program, std::vector<std::string> args, std::size_t text_bytes = 0) {
    process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.input = process::Input::Null;
    command.output = process::Output::Capture;
    command.error_output = process::Output::Capture;
    command.time_limit = TOOL_TIME_LIMIT + TOOL_TIME_PER_BYTE * static_cast<long>(text_bytes);
    return command;
}

// wtype uploads a keymap of its own just before its first key, and a compositor that has not
// switched to it yet drops that key: the first character of a text, or the Enter of a run of
// its own. "-s" pauses between the upload and the first key.
constexpr char const* WTYPE_KEYMAP_PAUSE_MS = "100";

// "--" ends the options, so a text that begins with "-" is typed rather than parsed.
process::Command type_command(Tool tool, std::string_view text) {
    if (tool == Tool::Wtype)
        return tool_command("wtype", { "-s", WTYPE_KEYMAP_PAUSE_MS, "--", std::string(text) }, text.size());
    return tool_command("ydotool", { "type", "--", std::string(text) }, text.size());
}

process::Command enter_command(Tool tool) {
    if (tool == Tool::Wtype) return tool_command("wtype", { "-s", WTYPE_KEYMAP_PAUSE_MS, "-k", "Return" });
    return tool_command("ydotool", { "key", "28:1", "28:0" });
}

std::string trimmed_error_output(process::Finished const& finished, process::Command const& command) {
    if (finished.timed_out) {
        auto const seconds = std::chrono::ceil<std::chrono::seconds>(*command.time_limit).count();
        return std::to_string(seconds) + " 秒以内に終わらないため停止しました";
    }
    return std::string(utf8::trim(utf8::decode_lossy(finished.error_output)));
}

void press_enter(Tool tool) {
    auto const command = enter_command(tool);
    auto const outcome = process::run(command);
    if (outcome.failure)
        log::warn("[inject] Enter の送信に失敗（テキストは挿入済み）: {}", outcome.failure->message);
    else if (!outcome.finished->success())
        log::warn("[inject] Enter の送信に失敗（テキストは挿入済み）: {}", trimmed_error_output(*outcome.finished, command));
}

}

Result<void> inject_wayland(std::string_view text, bool /*restore_clipboard*/, bool auto_enter) {
    auto const lock = lock_injection();
    {
        auto clipboard = Clipboard::open();
        if (!clipboard) return Error { "clipboard: " + clipboard.error().message };
        if (auto set = clipboard->set_text(std::string(text)); !set) return Error { "clipboard set: " + set.error().message };
    }

    Tool tool;
    if (has_tool("wtype")) tool = Tool::Wtype;
    else if (has_tool("ydotool")) tool = Tool::Ydotool;
    else
        return Error { "Wayland では自動入力に wtype か ydotool が必要です。テキストはクリップボードにコピーしました（手動で貼り付けてください）。" };

    SyntheticKeys const synthetic;
    auto const command = type_command(tool, text);
    auto const typed = process::run(command);
    if (typed.failure) return Error { "入力ツールを実行できません: " + typed.failure->message };
    if (!typed.finished->success())
        return Error { "入力ツールが失敗しました: " + trimmed_error_output(*typed.finished, command) + "（テキストはクリップボードにあります）" };
    if (auto_enter) press_enter(tool);
    return {};
}

Result<void> WaylandInjector::inject(std::string_view text, bool restore_clipboard, bool auto_enter) {
    return inject_wayland(text, restore_clipboard, auto_enter);
}

std::unique_ptr<TextInjector> injector_for_desktop() {
    if (storage::is_wayland()) return std::make_unique<WaylandInjector>();
    return std::make_unique<X11Injector>();
}

}
