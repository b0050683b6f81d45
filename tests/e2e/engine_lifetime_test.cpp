// The recognition engine never outlives nolu: a stand-in engine that hangs, and nolu ended by
// the tray's "終了", by SIGTERM or by its X server going away while the engine runs.
#include "e2e/nolu_process.h"

#include "support/pulse.h"
#include "support/session_bus.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>

namespace nolu::test {

void press_x_key(unsigned code, bool down);  // nolu_process.cpp

namespace {

constexpr unsigned RIGHT_ALT = 108;

// Leaves its pid in `pid_file` (whole, by a rename) and then never ends.
std::string hanging_engine(fs::path const& pid_file) {
    return "#!/bin/sh\n"
           "echo $$ > '" + pid_file.string() + ".new'\n"
           "mv '" + pid_file.string() + ".new' '" + pid_file.string() + "'\n"
           "exec sleep 600\n";
}

enum class End { TrayQuit, Terminate, XServerGone };

}

TEST(EngineLifetimeE2E, TheEngineEndsWithNoluHoweverNoluEnds) {
    struct Case { char const* name; End end; };
    Case const cases[] = { { "tray quit", End::TrayQuit }, { "SIGTERM", End::Terminate },
        { "X server gone", End::XServerGone } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<XServer> x(std::in_place);
        SessionBus bus;
        StatusNotifierWatcher watcher;
        PulseAudio pulse;
        TempDir record;
        fs::path const pid_file = record / "engine.pid";
        fs::path const data = pulse.home() / ".nolu";
        write_script(data / "bin" / "whisper-cli", hanging_engine(pid_file));
        write_file(data / "models" / "ggml-small.bin", "model");
        write_file(data / "settings.json", R"({"model": "small", "language": "en", "sound_feedback": false})");

        NoluProcess nolu(pulse.home(), { "--autostart" });
        ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
        ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();
        press_x_key(RIGHT_ALT, true);
        ASSERT_TRUE(nolu.wait_for_out("[hotkey] ▶ 録音開始")) << nolu.out();
        pulse.play_speech("the engine will hang on this");
        press_x_key(RIGHT_ALT, false);
        ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }, std::chrono::seconds(60)))
            << nolu.out() << nolu.err();
        pid_t const engine = std::stoi(read_file(pid_file));
        ASSERT_TRUE(process_alive(engine));

        switch (c.end) {
        case End::TrayQuit: {
            auto item = watcher.wait_for_item();
            ASSERT_TRUE(item) << nolu.err();
            std::vector<TrayMenuEntry> entries;
            ASSERT_TRUE(wait_until([&] { return (entries = tray_menu_entries(*item)).size() == 2; }));
            ASSERT_EQ(entries[1].label, "終了");
            // The quit may end nolu before the menu answers the click.
            ASSERT_TRUE(wait_until([&] { return click_tray_menu_entry(*item, entries[1].id) || !nolu.running(); },
                std::chrono::seconds(20), std::chrono::milliseconds(200)));
            EXPECT_EQ(nolu.wait_exit(), 0) << nolu.err();
            break;
        }
        case End::Terminate:
            ::kill(nolu.pid(), SIGTERM);
            ASSERT_TRUE(wait_until([&] { return !nolu.running(); }, std::chrono::seconds(60)));
            break;
        case End::XServerGone:
            x.reset();
            ASSERT_TRUE(wait_until([&] { return !nolu.running(); }, std::chrono::seconds(60))) << nolu.err();
            break;
        }
        EXPECT_TRUE(wait_until([&] { return !process_alive(engine); })) << "engine " << engine << " still runs";
    }
}

}
