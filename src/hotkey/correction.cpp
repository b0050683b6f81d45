// The correction thread "nolu-correction": a spoken rule learned into the settings and
// the last text typed again with it.
#include "hotkey/hotkey.h"
#include "hotkey/text_edit.h"
#include "hotkey/typing.h"

#include "audio/recorder/recorder.h"
#include "config/config.h"
#include "core/log.h"
#include "engine/engine.h"
#include "storage/event_log.h"
#include "storage/keyring.h"

#include <algorithm>
#include <mutex>

namespace nolu::hotkey {

namespace {

constexpr std::string_view NOT_UNDERSTOOD = "訂正を認識できませんでした（例:「ノーションを Notion に」）";

// The engine's transcript, or nothing when the correction ends here.
std::optional<std::string> transcribe_correction(CorrectionJob& job) {
    auto& app = *job.app;
    auto wav = audio::stop_and_save(*job.recorder);
    if (!wav) {
        app.emit("status", wav.failure.value_or(""));
        return std::nullopt;
    }
    app.emit("status", "訂正を認識中…");
    auto transcript = engine::transcribe(wav->path, job.settings);
    wav->lock.unlock();
    if (!transcript) {
        auto const& message = transcript.error().message;
        log::warn("[correction] 認識エラー: {}", message);
        app.emit("status", "認識エラー: " + message);
        return std::nullopt;
    }
    if (transcript->empty()) {
        app.emit("status", "");
        return std::nullopt;
    }
    log::info("[correction] 認識: 「{}」", *transcript);
    return std::move(transcript).value();
}

// Adds the rule unless an equal one exists, saves and announces the settings. The writer
// lock keeps other writers out for the whole change, so memory and file get the same last
// writer; the settings lock is held only to copy and to replace, never across the save, whose
// keyring call may wait for the user while the key handler reads the settings. A failed save
// keeps the rule for this run.
Result<void> learn(CorrectionJob& job, CorrectionRule const& rule) {
    auto& shared = *job.shared_settings;
    std::lock_guard writer(shared.writer_mutex);
    Settings settings = shared.copy();
    auto& rules = settings.replacements;
    bool const known = std::ranges::any_of(rules, [&](Replacement const& existing) {
        return existing.from == rule.from && existing.to == rule.to;
    });
    if (!known) rules.push_back(Replacement { rule.from, rule.to, true });
    auto saved = config::save_settings(settings);
    if (!saved) log::warn("[correction] ルール保存失敗: {}", saved.error().message);
    std::string payload = config::serialize_settings(settings);
    {
        std::lock_guard lock(shared.mutex);
        shared.value = std::move(settings);
    }
    job.app->emit_json("settings-changed", std::move(payload));
    return saved;
}

// The last text with the rule applied, typed as a new input; Enter never follows it.
void type_again(CorrectionJob& job, CorrectionRule const& rule) {
    auto const corrected = replace_all(job.last_text->copy(), rule.from, rule.to);
    if (corrected.empty()) return;
    if (auto typed = type_text(corrected, job.settings.restore_clipboard, false); !typed)
        log::warn("[correction] 入れ直し失敗: {}", typed.error().message);
    job.last_text->replace(corrected);
}

}

void run_correction(CorrectionJob job) {
    // Ends with this function, on an early end too, so the later dictations go on.
    Turn const turn = std::move(job.turn);
    auto& app = *job.app;
    if (!job.settings.personal_learning) {
        app.emit("status", "");
        return;
    }
    auto const transcript = transcribe_correction(job);
    if (!transcript) return;
    auto const rule = parse_correction(*transcript);
    if (!rule) {
        app.emit("status", NOT_UNDERSTOOD);
        return;
    }
    // A dictation spoken before the correction may still wait for its engine or the AI: the
    // rule is learned and the last text typed again only once that text is in.
    turn.wait();
    auto const saved = learn(job, *rule);
    auto const key_failure = storage::last_store_failure();  // the key went into the file as it is
    type_again(job, *rule);
    // "覚えました" promises the rule for later runs too: only a saved rule gets it.
    if (!saved) {
        app.emit("status", "ルールを保存できませんでした（" + rule->from + " → " + rule->to + "）: " + saved.error().message);
        return;
    }
    app.emit("status", "覚えました：" + rule->from + " → " + rule->to + (key_failure ? "（" + *key_failure + "）" : ""));
    storage::record_event("correction: 訂正ルールを学習");
}

}
