// One engine run: the command line, the child's own folder and library path, the output.
#include "engine.h"

#include "core/process.h"
#include "core/utf8.h"
#include "storage/event_log.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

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

// The kept end of the engine's standard error: from the first whole line on, valid UTF-8.
std::string error_tail(process::Finished const& finished) {
    std::string_view raw = finished.error_output;
    if (finished.error_output_cut) {
        if (auto const line_end = raw.find('\n'); line_end != std::string_view::npos && line_end + 1 < raw.size())
            raw.remove_prefix(line_end + 1);
        else
            while (!raw.empty() && (static_cast<unsigned char>(raw.front()) & 0xC0) == 0x80) raw.remove_prefix(1);
    }
    std::string text(utf8::trim(utf8::decode_lossy(raw)));
    return finished.error_output_cut && !text.empty() ? "…" + text : text;
}

// Why the engine failed: its own words, and the signal that ended it when one did.
std::string end_cause(process::Finished const& finished) {
    std::string const said = error_tail(finished);
    if (finished.signal) {
        char const* name = ::sigabbrev_np(*finished.signal);
        std::string cause = "シグナル " + std::to_string(*finished.signal) + (name ? std::string(" (SIG") + name + ")" : "");
        return said.empty() ? cause : cause + ": " + said;
    }
    if (said.empty() && finished.exit_code) return "終了コード " + std::to_string(*finished.exit_code);
    return said;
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
