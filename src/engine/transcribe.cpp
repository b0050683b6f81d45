// One engine run: the command line, the child's own folder and library path, the output.
#include "engine.h"

#include "core/process.h"
#include "core/utf8.h"
#include "storage/event_log.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace nolu::engine {
namespace {

namespace fs = std::filesystem;

// The engine runs in its own folder, so every path it gets must not depend on ours.
fs::path absolute_path(fs::path const& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return error ? path : absolute;
}

Error failure(std::string text) {
    storage::record_event(std::string_view(text));
    return Error { std::move(text) };
}

// The kept end of the engine's standard error: from the first whole line on, valid UTF-8,
// and whether anything came before it.
struct ErrorTail {
    std::string text;
    bool cut = false;
};

ErrorTail error_tail(process::Finished const& finished) {
    std::string_view raw = finished.error_output;
    if (finished.error_output_cut) {
        if (auto const line_end = raw.find('\n'); line_end != std::string_view::npos && line_end + 1 < raw.size())
            raw.remove_prefix(line_end + 1);
        else
            while (!raw.empty() && (static_cast<unsigned char>(raw.front()) & 0xC0) == 0x80) raw.remove_prefix(1);
    }
    return { utf8::decode_lossy(raw), finished.error_output_cut };
}

// The scalar value that starts at `at` in valid UTF-8, and its length.
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t at) {
    auto const lead = static_cast<unsigned char>(text[at]);
    std::size_t const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length && at + k < text.size(); ++k)
        code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return { code, length };
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The line without control characters, trimmed; "" when it is mostly bytes that were not
// text (U+FFFD) or control characters.
std::string readable_line(std::string_view line) {
    std::string kept;
    std::size_t chars = 0, unreadable = 0;
    for (std::size_t at = 0; at < line.size();) {
        auto const [code, length] = char_at(line, at);
        ++chars;
        if (code == U'\uFFFD' || (is_control(code) && code != U'\t')) ++unreadable;
        if (code == U'\t') kept += ' ';
        else if (!is_control(code)) kept.append(line.substr(at, length));
        at += length;
    }
    if (unreadable * 4 > chars) return {};
    return std::string(utf8::trim(kept));
}

// The last readable lines of the engine's words, joined by " / ", at most
// STATUS_CAUSE_CHARS characters; "…" leads when something before them was left out.
std::string last_readable_lines(ErrorTail const& tail) {
    std::vector<std::string> lines;
    std::string_view rest = tail.text;
    while (!rest.empty()) {
        std::size_t const end = rest.find('\n');
        if (auto line = readable_line(rest.substr(0, end)); !line.empty()) lines.push_back(std::move(line));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::string shown;
    std::size_t shown_chars = 0;
    bool left_out = tail.cut;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::size_t const separator = shown.empty() ? 0 : 3;
        std::size_t const chars = utf8::count_chars(*it);
        if (shown_chars + separator + chars <= STATUS_CAUSE_CHARS) {
            shown = shown.empty() ? *it : *it + " / " + shown;
            shown_chars += separator + chars;
            continue;
        }
        if (shown.empty()) {
            // A last line too long by itself: its end, cut between characters.
            std::string_view const line = *it;
            std::size_t const drop = utf8::take_chars(line, chars - STATUS_CAUSE_CHARS).size();
            shown = std::string(utf8::trim_start(line.substr(drop)));
        }
        left_out = true;
        break;
    }
    if (shown.empty()) return {};
    return left_out ? "…" + shown : shown;
}

// Why the engine failed: how it ended (its exit code or signal), then its last readable words.
std::string end_cause(process::Finished const& finished) {
    std::string cause;
    if (finished.signal) {
        char const* name = ::sigabbrev_np(*finished.signal);
        cause = "シグナル " + std::to_string(*finished.signal) + (name ? std::string(" (SIG") + name + ")" : "");
    } else {
        cause = "終了コード " + std::to_string(finished.exit_code.value_or(-1));
    }
    std::string const said = last_readable_lines(error_tail(finished));
    return said.empty() ? cause : cause + ": " + said;
}

std::string whole_seconds(std::chrono::milliseconds time) {
    return std::to_string(std::chrono::ceil<std::chrono::seconds>(time).count());
}

}

std::chrono::milliseconds engine_time_limit(std::uintmax_t wav_bytes, std::chrono::milliseconds base) {
    // 32000 bytes a second after the 44-byte header.
    std::uintmax_t const data = wav_bytes > 44 ? wav_bytes - 44 : 0;
    auto const recorded = std::chrono::milliseconds(static_cast<std::int64_t>(data / 32));
    return base + ENGINE_TIME_PER_RECORDED_SECOND * recorded;
}

Result<std::string> transcribe(fs::path const& wav, Settings const& settings, std::chrono::milliseconds time_base) {
    auto location = resolve_engine(settings.model);
    if (!location) return location.error();
    fs::path const program = absolute_path(location->executable);
    fs::path const folder = program.parent_path();

    process::Command command;
    command.program = program.string();
    command.args = { "-m", absolute_path(location->model).string(), "-f", absolute_path(wav).string(), "-nt", "-np",
        "-t", std::to_string(engine_thread_count(available_processors())), "-bs", "1" };
    if (settings.language != "auto") {
        command.args.push_back("-l");
        command.args.push_back(settings.language);
    }
    if (std::string prompt = build_prompt(settings.dictionary); !prompt.empty()) {
        command.args.push_back("--prompt");
        command.args.push_back(std::move(prompt));
    }
    command.input = process::Input::Null;
    command.output = process::Output::Capture;
    command.error_output = process::Output::Capture;
    command.working_dir = folder;
    std::string library_path = folder.string();
    if (char const* inherited = std::getenv("LD_LIBRARY_PATH"); inherited && *inherited)
        library_path += std::string(":") + inherited;
    command.env.emplace_back("LD_LIBRARY_PATH", library_path);
    std::error_code size_error;
    std::uintmax_t const wav_bytes = fs::file_size(wav, size_error);
    command.time_limit = engine_time_limit(size_error ? 0 : wav_bytes, time_base);
    // An engine may write megabytes of errors; the end of them says what went wrong.
    command.error_output_limit = ENGINE_ERROR_TAIL_BYTES;

    auto outcome = process::run(command);
    if (outcome.failure) return failure("whisper-cli 実行失敗: " + outcome.failure->message);
    auto const& finished = *outcome.finished;
    if (finished.timed_out)
        return failure("whisper-cli 時間切れ: 制限時間（" + whole_seconds(*command.time_limit) + "秒）を過ぎたため停止しました");
    if (!finished.success()) return failure("whisper-cli 異常終了: " + end_cause(finished));

    std::string transcript;
    for (auto const& line : transcript_lines(utf8::decode_lossy(finished.output))) transcript += line;
    return std::string(utf8::trim(transcript));
}

}
