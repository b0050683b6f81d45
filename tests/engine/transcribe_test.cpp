#include "engine/engine.h"

#include "core/process.h"
#include "core/utf8.h"
#include "engine_home.h"
#include "storage/event_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>

namespace nolu::engine {
namespace {

namespace fs = std::filesystem;
using test::EngineHome;

class Transcribe : public ::testing::Test {
protected:
    // The default answer is empty stdout and stderr with exit code 0, so a test that does not call
    // answer still sees a clean run.
    void SetUp() override {
        engine = home.put_engine("bin/whisper-cli");
        model = home.put_model("small");
        wav = wav_dir / "nolu_last.wav";
        test::write_file(wav, "RIFF-fake-wav");
        settings.model = "small";
        settings.language = "ja";
        settings.dictionary = "";
        home.answer("");
    }
    // The fixed arguments come in this order, with the language and prompt after them. The thread
    // count is computed the same way transcribe does, so the expected list holds on any machine.
    // Later tests index -t at position 6.
    std::vector<std::string> expected_args(std::vector<std::string> const& tail) const {
        std::vector<std::string> args = { "-m", model.string(), "-f", wav.string(), "-nt", "-np", "-t",
            std::to_string(engine_thread_count(available_processors())), "-bs", "1" };
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    }
    EngineHome home;
    test::TempDir wav_dir;
    fs::path engine, model, wav;
    Settings settings;
};

TEST_F(Transcribe, RunsTheEngineInItsOwnFolderWithItsLibraryPath) {
    std::string const folder = engine.parent_path().string();
    struct Case { std::optional<std::string> inherited; std::string seen; };
    // When LD_LIBRARY_PATH is unset or empty, the engine sees only its own folder. Otherwise, its
    // folder is put first, joined to the inherited value with a colon.
    Case const cases[] = { { std::nullopt, folder }, { "", folder }, { "/opt/lib:/usr/local/lib", folder + ":/opt/lib:/usr/local/lib" } };
    fs::path const our_folder = fs::current_path();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.inherited.value_or("<unset>"));
        test::ScopedEnv env;
        if (c.inherited) env.set("LD_LIBRARY_PATH", *c.inherited);
        else env.unset("LD_LIBRARY_PATH");
        auto text = transcribe(wav, settings);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(home.args(), expected_args({ "-l", "ja" }));
        EXPECT_EQ(home.recorded("cwd"), folder + "\n");
        EXPECT_EQ(home.recorded("ld_library_path"), c.seen);
        EXPECT_EQ(home.recorded("stdin"), "");
        EXPECT_EQ(home.recorded("got.wav"), "RIFF-fake-wav");
        // Only the child's folder and environment change.
        EXPECT_EQ(fs::current_path(), our_folder);
        // These checks read the test process's own variable, which must come back as it was after
        // each run.
        char const* ours = std::getenv("LD_LIBRARY_PATH");
        EXPECT_EQ(ours ? std::optional<std::string>(ours) : std::nullopt, c.inherited);
    }
}

TEST_F(Transcribe, LeavesOutTheLanguageOnlyForAuto) {
    struct Case { std::string language; std::vector<std::string> tail; };
    // Only the exact lowercase "auto" leaves out -l. "Auto" and the empty string are passed
    // through as given.
    Case const cases[] = { { "auto", {} }, { "Auto", { "-l", "Auto" } }, { "", { "-l", "" } }, { "en", { "-l", "en" } } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.language);
        settings.language = c.language;
        ASSERT_TRUE(transcribe(wav, settings));
        EXPECT_EQ(home.args(), expected_args(c.tail));
    }
}

TEST_F(Transcribe, PassesTheDictionaryAsPromptWhenItHasTerms) {
    struct Case { std::string dictionary; std::vector<std::string> tail; };
    // A prompt is passed only when build_prompt yields text. 500 x's form a single term that
    // reaches the 500-character limit, so no --prompt appears.
    Case const cases[] = {
        { "議事録, 見積書\n、 ,請求書", { "-l", "ja", "--prompt", "議事録、見積書、請求書" } },
        { " 、 ,\n", { "-l", "ja" } },
        { std::string(500, 'x'), { "-l", "ja" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.dictionary);
        settings.dictionary = c.dictionary;
        ASSERT_TRUE(transcribe(wav, settings));
        EXPECT_EQ(home.args(), expected_args(c.tail));
    }
}

TEST_F(Transcribe, JoinsTheTranscriptLinesWithoutASeparator) {
    struct Case { std::string output; std::string text; };
    // Kept lines are joined with nothing between them, and stderr plays no part when the exit code
    // is 0.
    Case const cases[] = {
        { "[音楽]\n こんにちは \n(拍手)\n世界\n", "こんにちは世界" },
        { "Hello\r\nworld", "Helloworld" },
        { "[BLANK_AUDIO]\n(music)\n", "" },
        { "*\n**\n[a\n", "*[a" },
        { "caf\xC3\n", "caf\uFFFD" },  // invalid UTF-8 becomes U+FFFD
        { std::string(1 << 20, 'a') + "\n", std::string(1 << 20, 'a') },  // stdout is never cut
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.output);
        home.answer(c.output, "ignored on success", 0);
        auto text = transcribe(wav, settings);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(*text, c.text);
    }
}

TEST_F(Transcribe, ReportsAFailedRunAndLogsIt) {
    struct Case { char const* name; std::string err; int exit_code; std::optional<int> signal; std::string message; };
    // The message is the exit code, or the signal number with its name, followed by ": " and the
    // trimmed stderr lines joined by " / " when any are readable. A line made only of a non-UTF-8
    // byte adds nothing.
    Case const cases[] = {
        { "exit 1, silent", "", 1, std::nullopt, "whisper-cli 異常終了: 終了コード 1" },
        { "exit 3 with a message", "  error: failed to load model \n\xFF\n", 3, std::nullopt,
            "whisper-cli 異常終了: 終了コード 3: error: failed to load model" },
        { "two lines", "loading model\r\n\terror: bad magic\n", 2, std::nullopt,
            "whisper-cli 異常終了: 終了コード 2: loading model / error: bad magic" },
        { "killed", "aborting\n", 0, 9, "whisper-cli 異常終了: シグナル 9 (SIGKILL): aborting" },
        { "killed, silent", "", 0, 15, "whisper-cli 異常終了: シグナル 15 (SIGTERM)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        home.answer("text that must not be used", c.err, c.exit_code);
        // The script kills itself with the signal named in this file, so the exit code given to
        // answer has no effect for these cases.
        if (c.signal) test::write_file(home.record() / "signal", std::to_string(*c.signal));
        auto text = transcribe(wav, settings);
        // Removed right after the run so the next case ends normally.
        fs::remove(home.record() / "signal");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, c.message);
        // The same message is also the newest entry in the event log.
        EXPECT_EQ(storage::recent_events().back(), c.message);
    }
}

// Bytes that are not UTF-8 (0x80 to 0xFF), the same for every run.
std::string not_text(std::size_t size) {
    // A shift-xor generator with a fixed start yields the same sequence on every run. OR-ing with
    // 0x80 gives every byte its top bit, so no byte is ASCII.
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(0x80 | (state & 0x7F));
    }
    return bytes;
}

// Megabytes of errors cost no memory and do not flood the status line: after the exit code
// come the engine's last readable lines, as many as a status line shows, as valid UTF-8.
TEST_F(Transcribe, KeepsOnlyTheLastReadableLinesOfALongErrorText) {
    // About 8 MB of numbered lines, a 100 000-byte line of three-byte characters, and 4 MB of
    // non-text bytes.
    std::string lines;
    for (int i = 0; lines.size() < 8'000'000; ++i) lines += "ggml_error " + std::to_string(i) + ": 読み込み失敗\n";
    std::string one_line;
    while (one_line.size() < 100'000) one_line += "あいう";
    std::string const garbage = not_text(4'000'000);
    // Each shown text starts where a line or a character starts; what was left out is marked "…".
    // `fills`: the shown text takes most of what a status line holds.
    struct Case { char const* name; std::string err; std::string start; std::string end; bool invalid_byte; bool fills; };
    Case const cases[] = {
        { "many lines", lines + "fatal: out of memory\n", "…ggml_error ", " / fatal: out of memory", false, true },
        { "one long line", one_line + "\xFF", "…", "う\uFFFD", true, true },
        // 4096 bytes from the end falls inside a character here.
        { "one long line cut inside a character", one_line + "。", "…", "あいう。", false, true },
        { "bytes that are not text", garbage, "", "", false, false },
        { "a readable line after them", garbage + "\nfatal: bad model\n", "…", "fatal: bad model", false, false },
    };
    std::string const prefix = "whisper-cli 異常終了: 終了コード 3";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        home.answer("", c.err, 3);
        auto text = transcribe(wav, settings);
        ASSERT_FALSE(text);
        auto const& message = text.error().message;
        ASSERT_TRUE(utf8::is_valid(message));
        // An empty start means no readable tail exists, so the message is just the exit-code
        // prefix.
        if (c.start.empty()) {
            EXPECT_EQ(message, prefix);
            continue;
        }
        EXPECT_TRUE(message.starts_with(prefix + ": " + c.start)) << message.substr(0, 200);
        EXPECT_TRUE(message.ends_with(c.end)) << message;
        // Bounds are counted in characters. At most the prefix, ": …" and STATUS_CAUSE_CHARS. When
        // the tail fills the line, at least half of that allowance.
        EXPECT_LE(utf8::count_chars(message), utf8::count_chars(prefix + ": …") + STATUS_CAUSE_CHARS);
        if (c.fills) {
            EXPECT_GE(utf8::count_chars(message), utf8::count_chars(prefix) + STATUS_CAUSE_CHARS / 2);
        }
        // Only the engine's own invalid byte becomes U+FFFD, not a cut.
        EXPECT_EQ(message.find("\uFFFD"), c.invalid_byte ? message.size() - 3 : std::string::npos);
    }
}

// A stuck engine (and anything it started) is ended at the limit, with an error that says so.
TEST_F(Transcribe, AStuckEngineIsEndedAtItsTimeLimit) {
    // The script starts a background sleep, records its process id and waits. With a 1-second
    // limit, the check below shows that the engine's child is ended too, not only the script.
    test::write_script(engine, "#!/bin/sh\n"
                               "echo loading >&2\n"
                               "sleep 300 &\n"
                               "echo $! > \"$NOLU_FAKE_ENGINE_RECORD/helper\"\n"
                               "wait\n");
    auto text = transcribe(wav, settings, std::chrono::seconds(1));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "whisper-cli 時間切れ: 制限時間（1秒）を過ぎたため停止しました");
    EXPECT_EQ(storage::recent_events().back(), text.error().message);
    pid_t const helper = std::stoi(home.recorded("helper"));
    EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(helper); })) << helper;
}

// The limit is a base, 60 s unless given, plus ten times the recording's length. The length comes
// from the bytes after the 44-byte header at 32 000 bytes a second. So 32 000 bytes give 60 + 10 =
// 70 s, 16 000 give 65 s, 300 s of audio gives 3060 s, and a 1 s base with one second of audio
// gives 11 s.
TEST(EngineTimeLimit, GrowsTenfoldWithTheRecording) {
    using std::chrono::seconds;
    struct Case { std::uintmax_t bytes; std::chrono::milliseconds limit; };
    Case const cases[] = {
        { 0, seconds(60) },
        { 44, seconds(60) },
        { 44 + 32000, seconds(70) },
        { 44 + 16000, std::chrono::milliseconds(65000) },
        { 44 + 32000 * 300, seconds(3060) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(engine_time_limit(c.bytes), c.limit);
    }
    EXPECT_EQ(engine_time_limit(44 + 32000, seconds(1)), seconds(11));
}


// A WAV file of a real recording's size: the limit grows with its length, so an engine that
// takes longer than the base alone is still waited for, and a stuck one is ended later.
TEST_F(Transcribe, TheTimeLimitFollowsTheRecordingsLength) {
    using std::chrono::milliseconds;
    struct Case { char const* name; double recorded_seconds; char const* engine_sleep; std::string outcome; };
    // Half a second is 16 000 data bytes, so the limit is 0.2 + 5 = 5.2 s and a 1.5 s engine
    // finishes. A tenth of a second gives 0.2 + 1 = 1.2 s, which the message shows rounded up to 2
    // seconds.
    Case const cases[] = {
        { "half a second, 1.5 s of work", 0.5, "1.5", "認識した文" },
        { "a tenth of a second, stuck", 0.1, "300", "whisper-cli 時間切れ: 制限時間（2秒）を過ぎたため停止しました" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const data = static_cast<std::size_t>(c.recorded_seconds * 32000);
        // "RIFF" plus 40 zero bytes makes the 44-byte header, and the rest counts as audio.
        test::write_file(wav, "RIFF" + std::string(40, '\0') + std::string(data, '\x01'));
        test::write_script(engine, std::string("#!/bin/sh\nsleep ") + c.engine_sleep + "\necho 認識した文\n");
        auto text = transcribe(wav, settings, milliseconds(200));  // 200 ms + ten times the recording
        EXPECT_EQ(text ? *text : text.error().message, c.outcome);
    }
}

TEST_F(Transcribe, AnEngineThatCannotStartIsAnError) {
    // The interpreter named on the first line cannot be started, so the run fails before the
    // engine runs, and the system's error text ends the message.
    test::write_script(engine, "#!/nonexistent/interpreter\n");
    auto text = transcribe(wav, settings);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "whisper-cli 実行失敗: No such file or directory");
    EXPECT_EQ(storage::recent_events().back(), text.error().message);
}

TEST_F(Transcribe, ResolveErrorsComeBackUnchanged) {
    // No medium model was installed, so the resolve error comes back as it is.
    settings.model = "medium";
    auto text = transcribe(wav, settings);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "モデルが見つかりません: " + model_path("medium").string());
}

TEST_F(Transcribe, GivesTheEngineAbsolutePathsWhenHomeAndWavAreRelative) {
    fs::path const our_folder = fs::current_path();
    // Both HOME and the WAV path are relative to this folder. transcribe must make them absolute,
    // since the engine runs in its own folder.
    fs::current_path(wav_dir.path());
    fs::create_directories("rel-home");
    test::ScopedEnv env;
    env.set("HOME", "rel-home");
    EngineHome::put_engine_at(fs::path("rel-home") / ".nolu" / "bin" / "whisper-cli");
    test::write_file(fs::path("rel-home") / ".nolu" / "models" / "ggml-small.bin", "model");
    auto text = transcribe("nolu_last.wav", settings);
    // The folder is restored before any ASSERT, which would otherwise return and leave the test
    // process inside the temporary folder.
    fs::current_path(our_folder);
    ASSERT_TRUE(text) << text.error().message;
    // The record folder is still the fixture's, because only HOME was changed. Positions 1 and 3
    // hold the model and the WAV, following expected_args.
    auto const args = home.args();
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[1], (wav_dir / "rel-home" / ".nolu" / "models" / "ggml-small.bin").string());
    EXPECT_EQ(args[3], wav.string());
    EXPECT_EQ(home.recorded("cwd"), (wav_dir / "rel-home" / ".nolu" / "bin").string() + "\n");
    EXPECT_EQ(home.recorded("got.wav"), "RIFF-fake-wav");
}

// Pins the whole process (every thread) to the first `count` processors it may use.
class Pinned {
public:
    // Saves the current processor set, then lists the ids of the first `count` processors in it.
    // ok() is true only if enough were found and taskset succeeded.
    explicit Pinned(unsigned count) {
        sched_getaffinity(0, sizeof m_saved, &m_saved);
        std::string cpus;
        unsigned taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET(cpu, &m_saved)) {
                cpus.append(taken++ ? "," : "").append(std::to_string(cpu));
            }
        m_ok = taken == count && taskset(cpus);
    }
    // Puts back the whole set saved at construction.
    ~Pinned() {
        std::string cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &m_saved)) {
                if (!cpus.empty()) cpus += ',';
                cpus += std::to_string(cpu);
            }
        taskset(cpus);
    }
    bool ok() const { return m_ok; }

private:
    // Runs taskset with -a so that every thread of this process is moved. Output is discarded, and
    // the call counts as a success only if taskset finished with a successful status.
    static bool taskset(std::string const& cpus) {
        process::Command command;
        command.program = "taskset";
        command.args = { "-a", "-p", "-c", cpus, std::to_string(::getpid()) };
        command.output = process::Output::Discard;
        auto outcome = process::run(command);
        return outcome.finished && outcome.finished->success();
    }
    cpu_set_t m_saved {};
    bool m_ok = false;
};

// Pinning to 4 processors gives 2 threads and to 6 gives 4. A cgroup quota below the pinned count
// would win inside available_processors, so those cases are skipped. One processor must always be
// pinnable. Larger counts are skipped on smaller machines.
TEST_F(Transcribe, ThreadCountFollowsTheProcessorsTheProcessMayUse) {
    struct Case { unsigned processors; std::string threads; };
    Case const cases[] = { { 1, "1" }, { 2, "1" }, { 3, "1" }, { 4, "2" }, { 6, "4" } };
    auto const quota = cgroup_cpu_limit();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.processors);
        if (quota && *quota < c.processors) continue;  // the cgroup quota caps it below the pinned set
        Pinned pinned(c.processors);
        if (c.processors == 1) {
            ASSERT_TRUE(pinned.ok());
        }
        if (!pinned.ok()) continue;  // this machine has fewer processors
        ASSERT_EQ(available_processors(), c.processors);
        ASSERT_TRUE(transcribe(wav, settings));
        auto const args = home.args();
        ASSERT_GE(args.size(), 8u);
        EXPECT_EQ(args[6], "-t");
        EXPECT_EQ(args[7], c.threads);
    }
}

}
}
