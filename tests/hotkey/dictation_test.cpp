// The dictation thread on its real pieces: a recorder holding a stopped recording, the
// stand-in engine, the X11 injector with the tests' target window, the history file.
#include "rig/dictation_rig.h"

#include "hotkey/thread_effects.h"
#include "storage/history.h"
#include "support/http_server.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

using namespace nolu;
using namespace nolu::test;

namespace {

using Lines = std::vector<std::string>;

// Lists up to 100 history rows for an empty query, which these tests treat as every row. A query
// failure fails the test and returns no rows.
std::vector<storage::HistoryEntry> history() {
    auto entries = storage::history_search("", 100);
    EXPECT_TRUE(entries.has_value());
    return entries ? *entries : std::vector<storage::HistoryEntry> {};
}

// Rig options with no display, so there is no target window to paste into.
DictationRig::Options without_display() {
    auto options = DictationRig::defaults();
    options.display = false;
    return options;
}

}

// Runs the full path with a replacement, learning and filler removal on. えーと is removed, ノーション is
// replaced, and the full-width and ASCII spaces between で and 書く collapse to one.
TEST(Dictation, CleansTypesKeepsAndStoresTheTranscript) {
    auto options = DictationRig::defaults();
    options.settings.replacements = { { "ノーション", "Notion" } };
    options.settings.personal_learning = true;
    options.settings.filler_removal = true;
    DictationRig rig(options);
    rig.engine().set_transcript("えーと ノーションで　 書く");
    rig.record_tone(1.0);

    hotkey::run_dictation(rig.dictation_job());

    // The events must come in this order: the recognising status, the cleaned transcription, a
    // cleared status, then history-changed with a null payload.
    EXPECT_EQ(rig.event_lines(), (Lines { "status \"認識中…\"", "transcription \"Notionで 書く\"", "status \"\"",
                                     "history-changed null" }));
    ASSERT_TRUE(rig.target().wait_for_pastes(1));
    EXPECT_EQ(rig.target().pastes()[0].text, "Notionで 書く");
    EXPECT_EQ(rig.target().return_keys(), 0u);
    EXPECT_EQ(rig.state().last_text->copy(), "Notionで 書く");
    auto const rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "Notionで 書く");
    // The history row records the target window's application name.
    EXPECT_EQ(rows[0].app, "NoluTarget");
    // The engine got the recording itself: one second at 16 kHz of a loud tone.
    auto const samples = wav_samples(rig.engine().wav_of_run(1));
    // This sample count and an RMS above 10000 show that the file given to the engine held the
    // recorded samples, not silence or a cut-off clip.
    EXPECT_EQ(samples.size(), 16000u);
    EXPECT_GT(rms(samples), 10000);
}

// The speech heard before the microphone was lost is typed; the last status says it is gone,
// also when too little was heard to dictate.
TEST(Dictation, AMicrophoneLostDuringTheRecordingEndsWithItsStatus) {
    // The lost-microphone status takes the place of the usual cleared status, and it is still sent
    // for a recording too short to dictate.
    std::string const lost = "status \"マイクとの接続が切れました（切れるまでの音声を入力しました）\"";
    {
        DictationRig rig(DictationRig::defaults());
        rig.engine().set_transcript("聞こえた分");
        rig.record_tone(1.9);
        auto job = rig.dictation_job();
        job.capture_lost = true;
        hotkey::run_dictation(std::move(job));
        EXPECT_EQ(rig.event_lines(),
            (Lines { "status \"認識中…\"", "transcription \"聞こえた分\"", lost, "history-changed null" }));
        ASSERT_TRUE(rig.target().wait_for_pastes(1));
        EXPECT_EQ(rig.target().pastes()[0].text, "聞こえた分");
    }
    // A 0.1 second recording is too short to transcribe, so the lost-microphone status is the only
    // event.
    DictationRig rig(without_display());
    rig.record_tone(0.1);
    auto job = rig.dictation_job();
    job.capture_lost = true;
    hotkey::run_dictation(std::move(job));
    EXPECT_EQ(rig.event_lines(), (Lines { lost }));
}

// Each early ending leaves last_text at its earlier value and adds no history row. runs counts
// engine starts, which is zero when the recording is too short. A transcript such as [音楽] counts
// as empty.
TEST(Dictation, EndsEarlyWithoutFileTranscriptOrEngine) {
    struct Case { char const* name; double seconds; std::optional<std::string> failure; std::string transcript;
        Lines events; std::size_t runs; };
    Case const cases[] = {
        { "too short", 0.1, std::nullopt, "x", { "status \"\"" }, 0 },
        { "engine error", 1.0, "boom", "x",
            { "status \"認識中…\"", "status \"認識エラー: whisper-cli 異常終了: 終了コード 1: boom\"" }, 1 },
        { "empty transcript", 1.0, std::nullopt, "[音楽]", { "status \"認識中…\"", "status \"\"" }, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig(without_display());
        rig.engine().set_transcript(c.transcript);
        if (c.failure) rig.engine().fail_with(*c.failure);
        rig.state().last_text->replace("before");
        rig.record_tone(c.seconds);
        hotkey::run_dictation(rig.dictation_job());
        EXPECT_EQ(rig.event_lines(), c.events);
        EXPECT_EQ(rig.engine().runs(), c.runs);
        EXPECT_EQ(rig.state().last_text->copy(), "before");
        EXPECT_TRUE(history().empty());
    }
}

TEST(Dictation, FailedTypingStillKeepsTheTextAndItsHistoryRow) {
    DictationRig rig(without_display());
    rig.engine().set_transcript("こんにちは");
    rig.record_tone(1.0);
    // The job names xterm as its application, and the history row records that name. With no
    // display, the paste fails.
    hotkey::run_dictation(rig.dictation_job("xterm"));
    auto const lines = rig.event_lines();
    ASSERT_EQ(lines.size(), 4u);
    // The paste failure status comes third, yet the text is still kept in last_text and stored in
    // history.
    EXPECT_TRUE(lines[2].starts_with("status \"挿入失敗: ")) << lines[2];
    EXPECT_EQ(lines[3], "history-changed null");
    EXPECT_EQ(rig.state().last_text->copy(), "こんにちは");
    auto const rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].app, "xterm");
}

// Filler removal can empty the text entirely. The empty text is still pasted and followed by one
// Return, because auto_enter is on. It also becomes last_text and is stored as a history row.
TEST(Dictation, TextEmptiedByTheFillersGoesThroughEveryStep) {
    auto options = DictationRig::defaults();
    options.settings.personal_learning = true;
    options.settings.filler_removal = true;
    options.settings.auto_enter = true;
    DictationRig rig(options);
    rig.engine().set_transcript("えーと あの");
    rig.state().last_text->replace("before");
    rig.record_tone(1.0);
    hotkey::run_dictation(rig.dictation_job());
    EXPECT_EQ(rig.event_lines(),
        (Lines { "status \"認識中…\"", "transcription \"\"", "status \"\"", "history-changed null" }));
    ASSERT_TRUE(rig.target().wait_for_pastes(1));
    EXPECT_EQ(rig.target().pastes()[0].text, "");
    EXPECT_TRUE(wait_until([&] { return rig.target().return_keys() == 1; }));
    EXPECT_EQ(rig.state().last_text->copy(), "");
    ASSERT_EQ(history().size(), 1u);
}

// Each pass turns on only one of personal_learning and filler_removal. The filler and the double
// space stay in the transcription, and only the leading space is dropped.
TEST(Dictation, FillersStayUnlessBothSwitchesAreOn) {
    for (bool learning : { true, false }) {
        SCOPED_TRACE(learning);
        auto options = without_display();
        options.settings.personal_learning = learning;
        options.settings.filler_removal = !learning;
        DictationRig rig(options);
        rig.engine().set_transcript(" えーと  今日は");
        rig.record_tone(1.0);
        hotkey::run_dictation(rig.dictation_job());
        EXPECT_EQ(rig.events().payloads("transcription").at(0), "\"えーと  今日は\"");
        EXPECT_EQ(rig.state().last_text->copy(), "えーと  今日は");
    }
}

// With history off, the history database is never initialised. The failed write is printed to
// stderr and no history-changed event is sent, but the text still becomes last_text.
TEST(Dictation, WithoutHistoryTheRowIsReportedAndNoEventSent) {
    auto options = without_display();
    options.history = false;
    DictationRig rig(options);
    rig.engine().set_transcript("こんにちは");
    rig.record_tone(1.0);
    testing::internal::CaptureStderr();
    hotkey::run_dictation(rig.dictation_job());
    auto const errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("[history] 記録失敗: 履歴DBが未初期化\n"), std::string::npos) << errors;
    EXPECT_TRUE(rig.events().payloads("history-changed").empty());
    EXPECT_EQ(rig.state().last_text->copy(), "こんにちは");
}

// Each case points the custom AI provider at a local HTTP server. The server answers 200 with
// 今日は。, or 500 with an error body.
TEST(Dictation, AiFormattingReplacesTheTextOrKeepsItOnFailure) {
    struct Case { char const* name; std::string key; int status; bool display; Lines events; std::string typed; };
    // With display off, the typing failure status takes the place of the AI failure status. A key
    // made only of blanks counts as no key: no request is sent, no AI status appears, and the text
    // is typed unchanged.
    Case const cases[] = {
        { "formatted", "sk-test", 200, true,
            { "status \"認識中…\"", "transcription \"えっと今日は\"", "status \"AI整形中…\"", "status \"\"",
                "history-changed null" },
            "今日は。" },
        { "failure keeps the recognised text", "sk-test", 500, true,
            { "status \"認識中…\"", "transcription \"えっと今日は\"", "status \"AI整形中…\"", "ai-error *",
                "status \"AI整形に失敗（そのまま入力しました）: *", "history-changed null" },
            "えっと今日は" },
        { "failure, then failed typing: only the typing error", "sk-test", 500, false,
            { "status \"認識中…\"", "transcription \"えっと今日は\"", "status \"AI整形中…\"", "ai-error *",
                "status \"挿入失敗: *", "history-changed null" },
            "えっと今日は" },
        { "a blank key sends nothing", " \t", 200, true,
            { "status \"認識中…\"", "transcription \"えっと今日は\"", "status \"\"", "history-changed null" },
            "えっと今日は" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server({ { "POST", "/v1/chat/completions", c.status, { { "Content-Type", "application/json" } },
            c.status == 200 ? R"({"choices":[{"message":{"content":"今日は。"}}]})" : R"({"error":"down"})" } });
        auto options = DictationRig::defaults();
        options.display = c.display;
        options.settings.ai.enabled = true;
        options.settings.ai.provider = "custom";
        options.settings.ai.base_url = server.url("/v1");
        options.settings.ai.model = "m";
        options.settings.ai.api_key = c.key;
        DictationRig rig(options);
        rig.engine().set_transcript("えっと今日は");
        rig.record_tone(1.0);
        hotkey::run_dictation(rig.dictation_job());

        auto const lines = rig.event_lines();
        ASSERT_EQ(lines.size(), c.events.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto const& expected = c.events[i];
            // An expected line ending in * matches any line that starts with the text before the
            // *, for errors whose detail varies.
            if (expected.ends_with('*')) EXPECT_TRUE(lines[i].starts_with(expected.substr(0, expected.size() - 1))) << lines[i];
            else EXPECT_EQ(lines[i], expected);
        }
        EXPECT_EQ(rig.state().last_text->copy(), c.typed);
        if (c.display) {
            ASSERT_TRUE(rig.target().wait_for_pastes(1));
            EXPECT_EQ(rig.target().pastes()[0].text, c.typed);
        }
        if (c.key == "sk-test") {
            ASSERT_EQ(server.requests().size(), 1u);
            // The request body must carry the recognised text.
            EXPECT_NE(server.requests()[0].body.find("えっと今日は"), std::string::npos);
        } else {
            EXPECT_TRUE(server.requests().empty());
        }
        if (c.status != 200) {
            auto const error = rig.events().payloads("ai-error").at(0);
            auto const status = rig.events().payloads("status").back();
            if (c.display) {
                // The AI failure status ends with the ai-error payload minus its opening quote, so
                // both report the same message.
                EXPECT_EQ(status, "\"AI整形に失敗（そのまま入力しました）: " + error.substr(1));
            }
        }
    }
}

// A full temporary folder loses the recording: the user is told why, and nothing else runs.
TEST(Dictation, ARecordingThatCannotBeSavedIsShownForDictationsAndCorrections) {
    // A 64 KiB disk is filled and used as TMPDIR, so saving the recording fails before the engine
    // runs, for dictations and corrections alike. The save error is the only event, and last_text
    // keeps its earlier value.
    SmallDisk full(64 * 1024);
    if (!full.mounted()) GTEST_SKIP() << full.error();
    full.fill();
    std::string const shown = "status \"録音の保存に失敗: No space left on device\"";
    for (bool const correction : { false, true }) {
        SCOPED_TRACE(correction ? "correction" : "dictation");
        auto options = without_display();
        options.settings.personal_learning = true;
        DictationRig rig(options);
        ScopedEnv env;
        env.set("TMPDIR", full.path().string());
        rig.state().last_text->replace("before");
        rig.record_tone(1.0);
        if (correction) hotkey::run_correction(rig.correction_job());
        else hotkey::run_dictation(rig.dictation_job());
        EXPECT_EQ(rig.event_lines(), Lines { shown });
        EXPECT_EQ(rig.engine().runs(), 0u);
        EXPECT_EQ(rig.state().last_text->copy(), "before");
    }
}

namespace {

// Each dictation's AI request goes to its own path; the first one's answer comes late.
constexpr double LATE_ANSWER_SECONDS = 2.0;

// Builds one route per dictation name. Each route answers with 整形, then the name, then 。, so every
// pasted text shows which request produced it. Only ALPHA's answer is delayed.
std::vector<HttpRoute> formatting_routes() {
    auto const route = [](std::string const& name, double delay) {
        return HttpRoute { "POST", "/" + name + "/chat/completions", 200, { { "Content-Type", "application/json" } },
            R"({"choices":[{"message":{"content":"整形)" + name + R"(。"}}]})", delay };
    };
    return { route("ALPHA", LATE_ANSWER_SECONDS), route("BRAVO", 0), route("CHARLIE", 0) };
}

// Turns AI formatting on with a key but leaves the base URL unset. Speaker sets the base URL per
// name.
DictationRig::Options with_formatting() {
    auto options = DictationRig::defaults();
    options.settings.ai.enabled = true;
    options.settings.ai.provider = "custom";
    options.settings.ai.model = "m";
    options.settings.ai.api_key = "sk-test";
    return options;
}

// Starts dictations as the key listener does, on the same effects, one after the other.
class Speaker {
public:
    // Speaker owns a ThreadEffects built on the rig's recorder and starts every dictation through
    // it. All dictations in a test therefore share one ordering.
    Speaker(DictationRig& rig, HttpServer const& server) : m_rig(rig), m_server(server), m_effects(rig.state().recorder) {}

    enum class Ending { Typed, TooShort, EngineError, EmptyTranscript };

    // Returns once the recording is taken and its engine run is over, so the next one can
    // be recorded and the stand-in engine given the next transcript.
    void say(std::string const& name, Ending ending = Ending::Typed) {
        if (ending == Ending::EngineError) m_rig.engine().fail_with("boom");
        else m_rig.engine().set_transcript(ending == Ending::EmptyTranscript ? "[音楽]" : name);
        bool const runs_engine = ending != Ending::TooShort;
        m_rig.record_tone(runs_engine ? 1.0 : 0.1);
        auto job = m_rig.dictation_job();
        job.settings.ai.base_url = m_server.url("/" + name);
        // The engine run number this dictation will get is read before starting, so exited_at can
        // be polled for it.
        std::size_t const run = m_rig.engine().runs() + 1;
        m_effects.start_dictation(std::move(job));
        auto& recorder = *m_rig.state().recorder;
        // Once the recorder's samples are empty, the job has taken the recording. The poll holds
        // samples_mutex while it reads them.
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(recorder.samples_mutex);
            return recorder.samples.empty();
        }));
        // A too-short recording never starts the engine, so there is no run to wait for.
        if (runs_engine) {
            ASSERT_TRUE(wait_until([&] { return m_rig.engine().exited_at(run) != 0; }));
        }
    }

private:
    DictationRig& m_rig;
    HttpServer const& m_server;
    hotkey::ThreadEffects m_effects;
};

// Collects the pasted texts in the order the target window received them.
std::vector<std::string> pasted_texts(TargetWindow const& target) {
    std::vector<std::string> texts;
    for (auto const& paste : target.pastes()) texts.push_back(paste.text);
    return texts;
}

}

// ALPHA's answer is held for two seconds while BRAVO's comes at once. Waiting for ALPHA's request
// before speaking BRAVO puts both in flight together. Pastes, history rows and last_text must
// still follow the spoken order.
TEST(DictationOrder, TextsGoInTheOrderSpokenWhenAnEarlierAnswerComesLate) {
    HttpServer server(formatting_routes());
    DictationRig rig(with_formatting());
    Speaker speaker(rig, server);
    // Rows are counted before the test because other tests' rows may already be in the database.
    auto const rows_before = history().size();  // the history database is the process's
    speaker.say("ALPHA");
    ASSERT_TRUE(server.wait_for_requests(1));  // waiting for its late answer
    speaker.say("BRAVO");

    // Two history-changed events mean both dictations are done. The 30 second limit leaves room
    // for the delayed answer.
    ASSERT_TRUE(rig.events().wait_for("history-changed", 2, std::chrono::seconds(30)));
    EXPECT_EQ(pasted_texts(rig.target()), (Lines { "整形ALPHA。", "整形BRAVO。" }));
    auto const rows = history();  // newest first
    ASSERT_EQ(rows.size(), rows_before + 2);
    EXPECT_EQ(rows[0].text, "整形BRAVO。");
    EXPECT_EQ(rows[1].text, "整形ALPHA。");
    EXPECT_EQ(rig.state().last_text->copy(), "整形BRAVO。");
}

// A middle dictation that ends before it produces any text must not hold up the third. CHARLIE
// still lands after ALPHA, and the middle dictation adds neither a paste nor a history row.
TEST(DictationOrder, ADictationThatEndsEarlyHoldsUpNoLaterOne) {
    using Ending = Speaker::Ending;
    struct Case { char const* name; Ending ending; };
    Case const cases[] = {
        { "too short", Ending::TooShort },
        { "engine error", Ending::EngineError },
        { "empty transcript", Ending::EmptyTranscript },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server(formatting_routes());
        DictationRig rig(with_formatting());
        Speaker speaker(rig, server);
        auto const rows_before = history().size();  // the history database is the process's
        speaker.say("ALPHA");
        ASSERT_TRUE(server.wait_for_requests(1));
        speaker.say("BRAVO", c.ending);  // ends while the first one still waits
        speaker.say("CHARLIE");

        ASSERT_TRUE(rig.events().wait_for("history-changed", 2, std::chrono::seconds(30)));
        EXPECT_EQ(pasted_texts(rig.target()), (Lines { "整形ALPHA。", "整形CHARLIE。" }));
        auto const rows = history();
        ASSERT_EQ(rows.size(), rows_before + 2);
        EXPECT_EQ(rows[0].text, "整形CHARLIE。");
        EXPECT_EQ(rows[1].text, "整形ALPHA。");
        EXPECT_EQ(rig.state().last_text->copy(), "整形CHARLIE。");
    }
}
