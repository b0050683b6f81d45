// One engine run: the command line, the child's own folder and library path, the output.
#include "engine.h"

#include "core/process.h"
#include "core/utf8.h"
#include "storage/event_log.h"

#include <cstdlib>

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

}

Result<std::string> transcribe(fs::path const& wav, Settings const& settings) {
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

    auto outcome = process::run(command);
    if (outcome.failure) return failure("whisper-cli 実行失敗: " + outcome.failure->message);
    auto const& finished = *outcome.finished;
    if (!finished.success())
        return failure("whisper-cli 異常終了: " + std::string(utf8::trim(utf8::decode_lossy(finished.error_output))));

    std::string transcript;
    for (auto const& line : transcript_lines(utf8::decode_lossy(finished.output))) transcript += line;
    return std::string(utf8::trim(transcript));
}

}
