// The recognition engine never outlives nolu: a stand-in engine that hangs behind a wrapper
// script (one that does not exec it, as a wrapper setting library paths may be), and nolu
// ended by the tray's "終了", by SIGTERM or by its X server going away while the engine runs.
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

// A wrapper that leaves its pid in `wrapper_file`, then starts, without exec, an engine that
// leaves its own pid in `engine_file` (each whole, by a rename) and never ends.
std::string wrapped_hanging_engine(fs::path const& wrapper_file, fs::path const& engine_file) {
    auto const leave_pid = [](std::string const& pid, fs::path const& file) {
        return "echo " + pid + " > '" + file.string() + ".new'; mv '" + file.string() + ".new' '" + file.string() + "'";
    };
    return "#!/bin/sh\n" + leave_pid("$$", wrapper_file) + "\n"
        + "sh -c \"" + leave_pid("\\$\\$", engine_file) + "; exec sleep 600\"\n"
        + "echo the engine ended\n";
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
        fs::path const wrapper_file = record / "wrapper.pid";
        fs::path const engine_file = record / "engine.pid";
        fs::path const data = pulse.home() / ".nolu";
        write_script(data / "bin" / "whisper-cli", wrapped_hanging_engine(wrapper_file, engine_file));
        write_file(data / "models" / "ggml-small.bin", "model");
        write_file(data / "settings.json", R"({"model": "small", "language": "en", "sound_feedback": false})");

        NoluProcess nolu(pulse.home(), { "--autostart" });
        ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
        ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();
        press_x_key(RIGHT_ALT, true);
        ASSERT_TRUE(nolu.wait_for_out("[hotkey] ▶ 録音開始")) << nolu.out();
        pulse.play_speech("the engine will hang on this");
        press_x_key(RIGHT_ALT, false);
        ASSERT_TRUE(wait_until([&] { return fs::exists(engine_file); }, std::chrono::seconds(60)))
            << nolu.out() << nolu.err();
        pid_t const wrapper = std::stoi(read_file(wrapper_file));
        pid_t const engine = std::stoi(read_file(engine_file));
        ASSERT_NE(wrapper, engine);
        ASSERT_TRUE(process_alive(wrapper));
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
        EXPECT_TRUE(wait_until([&] { return !process_alive(wrapper); })) << "wrapper " << wrapper << " still runs";
        EXPECT_TRUE(wait_until([&] { return !process_alive(engine); })) << "engine " << engine << " still runs";
        if (process_alive(engine)) ::kill(engine, SIGKILL);
    }
}

}
