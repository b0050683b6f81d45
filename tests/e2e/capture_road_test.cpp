// The microphone's PulseAudio killed and started again under the real binary: at rest, during a
// recording, before nolu starts, and while the key is held. Speech heard before the loss is
// typed; a dictation without it says why; the first one after it is back is typed; and nolu
// stays idle at rest, with no loop left spinning on the lost stream. The windows through such
// an outage: tests/e2e/driver/test_sound_server.py.
#include "e2e/nolu_process.h"

#include "support/pulse.h"
#include "support/session_bus.h"
#include "support/support.h"
#include "support/target_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace nolu::test {

void press_x_key(unsigned code, bool down);  // nolu_process.cpp

namespace {

constexpr unsigned RIGHT_ALT = 108;
constexpr char LOST[] = "[audio] 入力デバイスとの接続が切れました（再接続を試みます）: ";
constexpr char ABSENT[] = "[audio] ストリーム起動失敗: ";
constexpr char BACK[] = "[audio] 入力デバイスに再接続しました: device=default rate=44100Hz";
constexpr char DISCARDED[] = "[hotkey] ⏹ 録音停止（マイクに接続できないため破棄）";
constexpr char KEPT[] = "[hotkey] ⏹ 録音停止 → 認識へ（マイクとの接続が切れるまでの音声）";
constexpr char STARTED[] = "[hotkey] ▶ 録音開始";
// At rest nolu takes well under 1 % of a core on a quiet machine (bench/windows); beside a
// loaded test run PulseAudio's client thread alone comes near 1 %, and AddressSanitizer makes
// every read and copy of the capture stream several times dearer. A loop left spinning takes
// the whole core.
#ifdef __SANITIZE_ADDRESS__
constexpr double REST_SHARE = 0.03;
#else
constexpr double REST_SHARE = 0.02;
#endif
constexpr std::chrono::seconds REST_WINDOW { 5 };

std::size_t count_of(std::string const& haystack, std::string const& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++count;
    return count;
}

// Nanoseconds run so far by each thread of nolu and of the processes below it (its web
// processes), by process and thread name.
std::map<std::string, long long> runtime_of(pid_t pid) {
    std::map<std::string, long long> threads;
    auto const add = [&](pid_t process, std::string const& owner) {
        for (auto const& thread : thread_times(process)) threads[owner + thread.name] += thread.ran_ns;
    };
    add(pid, "");
    for (pid_t child : child_processes(pid)) add(child, std::to_string(child) + "/");
    return threads;
}

long long total_of(std::map<std::string, long long> const& threads) {
    long long total = 0;
    for (auto const& [name, ran] : threads) total += ran;
    return total;
}

// The threads that ran between two looks, in µs.
std::string breakdown(std::map<std::string, long long> const& before, std::map<std::string, long long> const& after) {
    std::string text;
    for (auto const& [name, ran] : after) {
        auto const earlier = before.find(name);
        long long const delta = ran - (earlier == before.end() ? 0 : earlier->second);
        if (delta >= 1000) text += " " + name + "=" + std::to_string(delta / 1000);
    }
    return text;
}

void press(NoluProcess& nolu) {
    std::size_t const starts = count_of(nolu.out(), STARTED);
    press_x_key(RIGHT_ALT, true);
    ASSERT_TRUE(wait_until([&] { return count_of(nolu.out(), STARTED) > starts; }, std::chrono::seconds(30))) << nolu.out();
}

// One press and release of right Alt, once nolu has said the recording started.
void dictate(NoluProcess& nolu, PulseAudio const* pulse) {
    press(nolu);
    if (pulse) pulse->play_speech("hello again");
    press_x_key(RIGHT_ALT, false);
}

// The samples of a 16-bit WAV file after its 44-byte header.
std::vector<std::int16_t> wav_samples(fs::path const& path) {
    std::string const bytes = read_file(path);
    std::vector<std::int16_t> samples(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

// Samples louder than the null sink's silence and a quiet room.
std::size_t loud_samples(std::vector<std::int16_t> const& samples) {
    return static_cast<std::size_t>(std::count_if(samples.begin(), samples.end(), [](std::int16_t s) { return std::abs(s) > 1000; }));
}

}

TEST(CaptureRoadE2E, AfterPulseAudioDiesAndComesBackTheSpeechIsTypedAndNoluRests) {
    enum class Death { AtRest, WhileRecording, BeforeTheStart, WhileTheKeyIsHeld };
    struct Case {
        char const* name;
        Death death;
    };
    Case const cases[] = {
        { "at rest", Death::AtRest },
        { "while recording", Death::WhileRecording },
        { "before the start", Death::BeforeTheStart },
        { "the key held until it is back", Death::WhileTheKeyIsHeld },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        XServer x;
        SessionBus bus;
        PulseAudio pulse;
        fs::path const data = pulse.home() / ".nolu";
        fs::path const heard = pulse.dir() / "heard.wav";
        write_script(data / "bin" / "whisper-cli",
            "#!/bin/sh\nprevious=''\nfor arg in \"$@\"; do\n"
            "  if [ \"$previous\" = '-f' ]; then /bin/cp -- \"$arg\" '" + heard.string() + "'; fi\n"
            "  previous=\"$arg\"\ndone\necho 'hello again'\n");
        write_file(data / "models" / "ggml-small.bin", "model");
        // The cue tones on, as by default.
        write_file(data / "settings.json", R"({"model": "small", "language": "en"})");
        if (c.death == Death::BeforeTheStart) pulse.kill();

        TargetWindow target;
        NoluProcess nolu(pulse.home(), { "--autostart" });
        XQuery query;
        auto const hud = query.wait_for("NOLU HUD");
        ASSERT_TRUE(hud) << nolu.err();
        ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
        // The start-up line comes before the stream runs; its reader thread, once it does.
        auto const streaming = [&] {
            return wait_until([&] {
                auto const threads = nolu.thread_names();
                return std::find(threads.begin(), threads.end(), "nolu-capture") != threads.end();
            }, std::chrono::seconds(60));
        };
        std::size_t typed = 0;
        switch (c.death) {
        case Death::AtRest:
        case Death::WhileTheKeyIsHeld:
            ASSERT_TRUE(streaming()) << nolu.out() << nolu.err();
            pulse.kill();
            ASSERT_TRUE(nolu.wait_for_err(LOST)) << nolu.err();
            break;
        case Death::WhileRecording:
            // The speech heard before the loss is typed.
            ASSERT_TRUE(streaming()) << nolu.out() << nolu.err();
            press(nolu);
            pulse.play_speech("hello again");
            pulse.kill();
            ASSERT_TRUE(nolu.wait_for_err(LOST)) << nolu.err();
            press_x_key(RIGHT_ALT, false);
            ASSERT_TRUE(nolu.wait_for_out(KEPT)) << nolu.out();
            ASSERT_TRUE(target.wait_for_pastes(++typed, std::chrono::seconds(60))) << nolu.out() << nolu.err();
            break;
        case Death::BeforeTheStart: ASSERT_TRUE(nolu.wait_for_err(ABSENT)) << nolu.err(); break;
        }
        if (c.death == Death::WhileTheKeyIsHeld) {
            // Pressed while the server is gone and let go once it is back: the speech after its
            // return is heard.
            fs::path const speech = pulse.render_speech("hello again, hello again, hello again", "long.wav");
            press(nolu);
            pulse.start();
            pulse.play(speech);
            press_x_key(RIGHT_ALT, false);
            ASSERT_TRUE(target.wait_for_pastes(++typed, std::chrono::seconds(60))) << nolu.out() << nolu.err();
            // The 2.7 s of speech is heard (espeak-ng renders at 22.05 kHz, nolu records at 16 kHz):
            // nearly all of it on a quiet machine, while at the grown waits (up to 4 s) most of it
            // goes unheard.
            std::size_t const spoken = loud_samples(wav_samples(speech)) * 16000 / 22050;
            auto const recorded = wav_samples(heard);
            EXPECT_GT(loud_samples(recorded), spoken / 3)
                << recorded.size() << " samples recorded\n" << nolu.out() << nolu.err();
        } else {
            // A dictation while the device is gone ends with its reason, and types nothing.
            std::size_t const discarded = count_of(nolu.out(), DISCARDED);
            dictate(nolu, nullptr);
            ASSERT_TRUE(wait_until([&] { return count_of(nolu.out(), DISCARDED) > discarded; })) << nolu.out();

            // The first press after the return records.
            pulse.start();
            dictate(nolu, &pulse);
            ASSERT_TRUE(target.wait_for_pastes(++typed, std::chrono::seconds(60))) << nolu.out() << nolu.err();
        }
        for (auto const& paste : target.pastes()) EXPECT_EQ(paste.text, "hello again");
        EXPECT_EQ(target.pastes().size(), typed);
        EXPECT_TRUE(nolu.wait_for_err(BACK)) << nolu.err();
        EXPECT_EQ(count_of(nolu.err(), BACK), 1u) << nolu.err();
        EXPECT_EQ(count_of(nolu.err(), LOST) + count_of(nolu.err(), ABSENT), 1u) << nolu.err();
        EXPECT_EQ(nolu.err().find("ALSA lib"), std::string::npos) << nolu.err();

        // At rest nolu wakes seldom: a loop left spinning on the lost stream would take a core.
        // The work after a dictation (the HUD fading out, the clipboard put back) can run late
        // on a loaded machine, so rest is the first of a few windows that stays under the share.
        ASSERT_TRUE(wait_until([&] { return !query.is_viewable(*hud); }, std::chrono::seconds(30)));
        double share = 1.0;
        std::string threads;
        for (int window = 0; window < 4 && share >= REST_SHARE; ++window) {
            auto const before = runtime_of(nolu.pid());
            std::this_thread::sleep_for(REST_WINDOW);
            auto const after = runtime_of(nolu.pid());
            share = (total_of(after) - total_of(before)) / 1e9 / REST_WINDOW.count();
            threads = breakdown(before, after);
        }
        EXPECT_LT(share, REST_SHARE) << "nolu and its web processes ran " << share * 100 << " % of a core at rest (µs by thread:" << threads << ")";
    }
}

}
