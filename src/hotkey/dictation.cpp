// The dictation thread "nolu-pipeline": one stopped recording from its WAV file to the
// text in the focused window, the last text and the history row.
#include "hotkey/hotkey.h"
#include "hotkey/typing.h"

#include "ai/ai.h"
#include "audio/recorder/recorder.h"
#include "core/log.h"
#include "core/utf8.h"
#include "engine/engine.h"
#include "storage/event_log.h"
#include "storage/history.h"

#include <optional>

namespace nolu::hotkey {

namespace {

constexpr std::string_view CAPTURE_LOST_STATUS = "マイクとの接続が切れました（切れるまでの音声を入力しました）";

// The status a dictation ends with when nothing went wrong in it.
std::string_view done_status(DictationJob const& job) { return job.capture_lost ? CAPTURE_LOST_STATUS : ""; }

// The engine's transcript, or nothing when the dictation ends here.
std::optional<std::string> transcribe_recording(DictationJob& job) {
    auto& app = *job.app;
    auto wav = audio::stop_and_save(*job.recorder);
    if (wav.failure) {
        app.emit("status", *wav.failure);
        return std::nullopt;
    }
    if (!wav) {
        log::out("[hotkey] （短すぎ/無音のためスキップ）");
        app.emit("status", done_status(job));
        return std::nullopt;
    }
    log::info("[audio] wav={}", utf8::decode_lossy(wav->path.string()));
    app.emit("status", "認識中…");
    auto transcript = engine::transcribe(wav->path, job.settings);
    // The engine has exited: another recording may now rewrite the file.
    wav->lock.unlock();
    if (!transcript) {
        auto const& message = transcript.error().message;
        log::warn("[transcribe] エラー: {}", message);
        app.emit("status", "認識エラー: " + message);
        return std::nullopt;
    }
    if (transcript->empty()) {
        log::out("[transcribe] （認識結果が空）");
        app.emit("status", done_status(job));
        return std::nullopt;
    }
    log::info("[transcribe] 「{}」", *transcript);
    return std::move(transcript).value();
}

// The AI's rewording; on failure the text stays and the error is kept for the status.
void format_with_ai(DictationJob& job, std::string& text, std::optional<std::string>& ai_failure) {
    auto& app = *job.app;
    auto const& ai = job.settings.ai;
    app.emit("status", "AI整形中…");
    log::info("[ai] 整形を依頼: provider={} preset={}", ai.provider, ai.active_preset);
    auto formatted = ai::cleanup_with_ai(text, ai);
    if (!formatted) {
        auto const& message = formatted.error().message;
        log::warn("[ai] 整形に失敗（認識テキストをそのまま挿入）: {}", message);
        storage::record_event("ai: 整形に失敗 " + message);
        app.emit("ai-error", message);
        ai_failure = message;
        return;
    }
    log::info("[ai] 整形しました（{}文字 → {}文字）", utf8::count_chars(text), utf8::count_chars(*formatted));
    text = std::move(formatted).value();
}

}

void run_dictation(DictationJob job) {
    // Ends with this function, on an early end too, so the later dictations go on.
    Turn const turn = std::move(job.turn);
    auto& app = *job.app;
    auto const& settings = job.settings;
    auto transcript = transcribe_recording(job);
    if (!transcript) return;

    std::string text = apply_replacements(*transcript, settings.replacements);
    if (settings.personal_learning && settings.filler_removal) text = remove_fillers(text, settings.fillers);
    // An emptied text goes on through every later step.
    app.emit("transcription", text);

    std::optional<std::string> ai_failure;
    if (settings.ai.enabled && !utf8::trim(settings.ai.api_key).empty()) format_with_ai(job, text, ai_failure);

    // The engine runs and the AI requests overlap; the texts go in the order spoken.
    turn.wait();
    auto typed = type_text(text, settings.restore_clipboard, settings.auto_enter);
    if (!typed) {
        auto const& message = typed.error().message;
        log::warn("[inject] 挿入失敗: {}", message);
        storage::record_event("inject: 挿入失敗 app=" + job.target_app + " err=" + message);
        app.emit("status", "挿入失敗: " + message);
    } else if (ai_failure) {
        app.emit("status", "AI整形に失敗（そのまま入力しました）: " + *ai_failure);
    } else {
        app.emit("status", done_status(job));
    }

    job.last_text->replace(text);

    if (auto inserted = storage::insert_history_entry(text, job.target_app); !inserted)
        log::warn("[history] 記録失敗: {}", inserted.error().message);
    else
        app.emit("history-changed");
}

}
