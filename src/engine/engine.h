#pragma once
// The recognition engine runner: finds whisper-cli and the model in the data directory,
// runs the engine on a 16 kHz WAV file and reads the transcript from its output.
// Every call looks at the file system afresh; nothing is cached and nothing is locked.
#include "config/settings.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::engine {

struct EngineLocation {
    std::filesystem::path executable;
    std::filesystem::path model;
};

// config_dir/"bin-cuda", then config_dir/"bin", each directly and then one folder down
// (sub-folders in path order); the names "whisper-cli.exe", "main.exe", "whisper-cli",
// "main". The file found is given its execute permission when it has none.
std::optional<std::filesystem::path> find_engine_binary();
// The folder's sub-folders (links followed), in listing order; nothing when unreadable.
std::vector<std::filesystem::path> subdir_paths(std::filesystem::path const& folder);
// Sets the mode to current | 0755 when no execute bit is set; a failure is only printed.
void ensure_executable(std::filesystem::path const& engine);
// config_dir/"models"/"ggml-<id>.bin", whether it exists or not.
std::filesystem::path model_path(std::string const& model_id);
// The engine and the model, or "whisper-cli が見つかりません（…）" / "モデルが見つかりません: …".
Result<EngineLocation> resolve_engine(std::string const& model_id);

// True when a component of the path is "bin-cuda" in any ASCII case.
bool is_cuda_path(std::filesystem::path const& path);
// "GPU (CUDA)" or "CPU", with "（モデル未取得）" when the model is missing; "未設定" without an engine.
std::string backend_label(std::string const& model_id);

// An engine that runs longer than the base plus ten times the recording is stuck: no real
// recognition comes near that.
inline constexpr std::chrono::milliseconds ENGINE_TIME_BASE { std::chrono::seconds(60) };
inline constexpr int ENGINE_TIME_PER_RECORDED_SECOND = 10;
// The part of the engine's standard error kept for an error text.
inline constexpr std::size_t ENGINE_ERROR_TAIL_BYTES = 4096;
// What a status line shows of the engine's own words behind its exit code or signal.
inline constexpr std::size_t STATUS_CAUSE_CHARS = 160;

// The time limit for a 16 kHz mono 16-bit WAV file of `wav_bytes` bytes (header included).
std::chrono::milliseconds engine_time_limit(std::uintmax_t wav_bytes, std::chrono::milliseconds base = ENGINE_TIME_BASE);

// Runs the engine on the WAV file with the settings' model, language and dictionary and
// returns the transcript ("" is a success). The engine is killed at its time limit (tests
// give a shorter base). The error texts are shown behind "認識エラー: ".
Result<std::string> transcribe(std::filesystem::path const& wav, Settings const& settings,
    std::chrono::milliseconds time_base = ENGINE_TIME_BASE);

// Body of "nolu-whisper-check": one resolve_engine, one line on stdout or stderr.
void engine_check(std::string const& model_id);
// Starts "nolu-whisper-check" detached; the error is the system's text.
Result<void> start_engine_check(std::string model_id);

// --- Building blocks -----------------------------------------------------------------

// The dictionary's terms: cut at LF, CR, ",", "、" and "，", trimmed, empty ones dropped.
std::vector<std::string> split_segments(std::string_view dictionary);
// The terms joined by "、", stopping before the first term that would bring the text to
// 500 characters or more.
std::string build_prompt(std::string_view dictionary);
// The lines of the engine output that belong to the transcript: trimmed, not empty, and
// not an annotation wrapped in [], (), （）, 【】 or **.
std::vector<std::string> transcript_lines(std::string_view output);

// Processors this process may run on, reduced to its cgroup CPU quota; nothing when the
// system cannot tell.
std::optional<unsigned> available_processors();
// The CPU quota of the process's cgroup (v2 "cpu.max" or v1 CFS quota, the tightest
// level of its hierarchy) in whole processors, at least 1; nothing when there is none.
// `root` stands for "/" (tests give a folder with "proc" and the cgroup files).
std::optional<unsigned> cgroup_cpu_limit(std::filesystem::path const& root = "/");
// The engine's thread count: processors - 2, at least 1; 4 processors when unknown.
unsigned engine_thread_count(std::optional<unsigned> processors);

}
