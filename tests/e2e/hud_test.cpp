// The HUD window of the real binary during a recording: its level bars rise when the PulseAudio
// microphone carries loud speech and stay at their floor while it is silent; on a composited
// desktop its transparent window shows the desktop whenever the view is empty.
#include "e2e/nolu_process.h"

#include "support/pulse.h"
#include "support/session_bus.h"
#include "support/support.h"
#include "support/target_window.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace nolu::test {

void press_x_key(unsigned code, bool down);  // nolu_process.cpp

namespace {

constexpr unsigned RIGHT_ALT = 108;
constexpr unsigned ESCAPE = 9;
constexpr int CANVAS_LEFT = 22;
constexpr double CANVAS_WIDTH = 88;

struct Rgb {
    unsigned char red, green, blue;
};

struct Shot {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

unsigned char channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0)
        return 0;
    int shift = 0;
    while (!((mask >> shift) & 1))
        ++shift;
    unsigned long const value = (pixel & mask) >> shift;
    unsigned long const top = mask >> shift;
    return static_cast<unsigned char>(value * 255 / top);
}

// What the screen shows in the window's area. The HUD is a transparent window that no compositor
// blends here, so its own pixels hold nothing useful; the root window shows what was drawn.
std::optional<Shot> grab(WindowGeometry const& area) {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display || area.width <= 0 || area.height <= 0)
        return std::nullopt;
    XImage* image = XGetImage(display.get(), DefaultRootWindow(display.get()), area.x, area.y,
        static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    Shot shot { area.width, area.height, {} };
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            unsigned long const pixel = XGetPixel(image, x, y);
            shot.pixels.push_back({ channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                channel(pixel, image->blue_mask) });
        }
    XDestroyImage(image);
    return shot;
}

// The bars are drawn in blue to cyan on the dark pill; their glow stays much darker.
bool is_bar(Rgb colour) { return colour.green >= 140 && colour.blue >= 140 && colour.red < 120; }

// The middle column of each of the 22 bars: the canvas spans x 22..110 of the pill (border,
// padding, dot and gap on its left) and spreads the 2.4-pixel bars over 23 equal gaps.
std::vector<int> bar_columns() {
    double const gap = (CANVAS_WIDTH - 22 * 2.4) / 23;
    std::vector<int> columns;
    for (int i = 0; i < 22; ++i)
        columns.push_back(static_cast<int>(CANVAS_LEFT + gap + i * (2.4 + gap) + 1.2));
    return columns;
}

// The recording view: a bar at (nearly) every bar column, across the pill's middle line.
bool shows_bars(Shot const& shot) {
    int drawn = 0;
    for (int x : bar_columns())
        drawn += x < shot.width && is_bar(shot.at(x, shot.height / 2)) ? 1 : 0;
    return drawn >= 20;
}

// The height of each bar, in pixels.
std::vector<int> bar_heights(Shot const& shot) {
    std::vector<int> heights;
    for (int x : bar_columns()) {
        int height = 0;
        for (int y = 0; x < shot.width && y < shot.height; ++y)
            height += is_bar(shot.at(x, y)) ? 1 : 0;
        heights.push_back(height);
    }
    return heights;
}

int tallest_bar(Shot const& shot) {
    auto const heights = bar_heights(shot);
    return *std::max_element(heights.begin(), heights.end());
}

// Bars well above their floor of 2.4 pixels.
int risen_bars(Shot const& shot) {
    auto const heights = bar_heights(shot);
    return static_cast<int>(std::count_if(heights.begin(), heights.end(), [](int height) { return height >= 8; }));
}

std::size_t count_of(std::string const& text, std::string const& line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++count;
    return count;
}

std::size_t starts_in(std::string const& out) { return count_of(out, "[hotkey] ▶ 録音開始"); }

// nolu on Xvfb, which has no compositing manager, with a silent PulseAudio microphone and no
// recognition engine: every dictation ends with the status "認識エラー: …".
class HudRun {
public:
    HudRun() {
        // No cue tones: they would reach the null sink, whose monitor is the microphone.
        write_file(m_pulse.home() / ".nolu" / "settings.json", R"({"sound_feedback": false})");
        // WebKit left to choose its drawing, as on the user's desktop.
        m_nolu = std::make_unique<NoluProcess>(m_pulse.home(), std::vector<std::string> { "--autostart" });
    }
    NoluProcess& nolu() { return *m_nolu; }
    PulseAudio& pulse() { return m_pulse; }

private:
    XServer m_x;
    SessionBus m_bus;
    PulseAudio m_pulse;
    std::unique_ptr<NoluProcess> m_nolu;
};

struct Dictation {
    std::chrono::steady_clock::time_point released;
};

// One dictation that reaches the engine (and its error): the key held until the HUD is mapped
// and a second longer, well past the shortest recording that is kept. A recording that still
// came out too short, as capture buffers come late on a busy machine, is made again, held longer.
std::optional<Dictation> dictate_to_the_error(NoluProcess& nolu, XQuery& query, Window hud) {
    std::string const too_short = "[hotkey] （短すぎ/無音のためスキップ）";
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::size_t const starts = starts_in(nolu.out());
        std::size_t const errors = count_of(nolu.err(), "[transcribe] エラー: ");
        std::size_t const skips = count_of(nolu.out(), too_short);
        press_x_key(RIGHT_ALT, true);
        bool const started = wait_until([&] { return starts_in(nolu.out()) > starts; }, std::chrono::seconds(30));
        bool const mapped = started && wait_until([&] { return query.is_viewable(hud); });
        if (mapped) std::this_thread::sleep_for(std::chrono::seconds(attempt));  // the length of the recording
        press_x_key(RIGHT_ALT, false);
        if (!mapped) return std::nullopt;
        Dictation dictation { std::chrono::steady_clock::now() };
        bool const ended = wait_until(
            [&] {
                return count_of(nolu.err(), "[transcribe] エラー: ") > errors || count_of(nolu.out(), too_short) > skips;
            },
            std::chrono::seconds(30));
        if (!ended) return std::nullopt;
        if (count_of(nolu.err(), "[transcribe] エラー: ") > errors) return dictation;
        wait_until([&] { return !query.is_viewable(hud); });
    }
    return std::nullopt;
}

void save_ppm(Shot const& shot, fs::path const& path) {
    fs::create_directories(path.parent_path());
    std::string bytes = "P6\n" + std::to_string(shot.width) + " " + std::to_string(shot.height) + "\n255\n";
    for (auto const& pixel : shot.pixels)
        bytes += { static_cast<char>(pixel.red), static_cast<char>(pixel.green), static_cast<char>(pixel.blue) };
    write_file(path, bytes);
}

// Without compositing the HUD is mapped only while its view draws something: an error status
// stays for its three seconds and the window goes after them.
TEST(HudE2E, WithoutCompositingAnErrorStatusUnmapsTheHudThreeSecondsLater) {
    HudRun run;
    NoluProcess& nolu = run.nolu();
    ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();
    XQuery query;
    auto const hud = query.wait_for("NOLU HUD");
    ASSERT_TRUE(hud);
    EXPECT_FALSE(query.is_viewable(*hud));

    auto const dictation = dictate_to_the_error(nolu, query, *hud);
    ASSERT_TRUE(dictation) << nolu.out() << nolu.err();
    ASSERT_TRUE(wait_until([&] { return !query.is_viewable(*hud); }, std::chrono::seconds(20)))
        << "the HUD stayed mapped after the error\n" << nolu.out() << nolu.err();
    // The error came after the release, and its three seconds count from there.
    EXPECT_GE(std::chrono::steady_clock::now() - dictation->released, std::chrono::seconds(3));
    EXPECT_TRUE(nolu.running());
}

// The HUD's first recording after start shows its bars: a fault that hits only the first
// dictation is not hidden behind an earlier one.
TEST(HudE2E, LevelBarsRiseWithTheMicrophoneAndRestOnSilenceFromTheFirstRecording) {
#ifndef NOLU_E2E_LISTENERS_LOGGED
    GTEST_SKIP() << "the page's listeners are logged only by builds with NOLU_AUTOMATION";
#endif
    HudRun run;
    NoluProcess& nolu = run.nolu();
    PulseAudio& pulse = run.pulse();
    ASSERT_TRUE(nolu.wait_for_out(KEYS_RECORDED)) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();
    XQuery query;
    auto const hud = query.wait_for("NOLU HUD");
    ASSERT_TRUE(hud);

    // The HUD page may still be loading after start; it is ready once it follows the events of
    // its recording view.
    for (char const* event : { "recording-changed", "audio-level" })
        ASSERT_TRUE(nolu.wait_for_out(std::string("[shell] hud がイベント ") + event + " を待ち受けます"))
            << "the HUD page does not follow " << event << "\n" << nolu.out() << nolu.err();

    ASSERT_EQ(starts_in(nolu.out()), 0u);
    press_x_key(RIGHT_ALT, true);
    ASSERT_TRUE(wait_until([&] { return starts_in(nolu.out()) == 1; }, std::chrono::seconds(30))) << nolu.out();
    // Xvfb has no compositing manager: the HUD is mapped only while it shows something.
    ASSERT_TRUE(wait_until([&] { return query.is_viewable(*hud); }));
    std::optional<Shot> silent;
    bool const has_bars = wait_until(
        [&] {
            silent = grab(query.geometry(*hud));
            return silent && shows_bars(*silent);
        },
        std::chrono::seconds(10));
    if (!has_bars && silent)
        save_ppm(*silent, fs::path(NOLU_E2E_SHOT_DIR) / "hud-no-bars.ppm");
    ASSERT_TRUE(has_bars) << "no bars on the HUD\n" << nolu.out() << nolu.err();
    // Silence: the bars are drawn, all at their floor of 2.4 pixels.
    save_ppm(*silent, fs::path(NOLU_E2E_SHOT_DIR) / "hud-silence.ppm");
    EXPECT_LE(tallest_bar(*silent), 4);

    std::atomic<bool> is_playing = true;
    std::thread speaker([&] {
        try {
            pulse.play_speech("The quick brown fox jumps over the lazy dog, again and again, "
                              "while the level meter of the heads-up display follows every word.");
        } catch (...) {
        }
        is_playing = false;
    });
    std::optional<Shot> loud;
    int most_risen = 0;
    bool const rose = wait_until(
        [&] {
            auto shot = grab(query.geometry(*hud));
            if (shot && shows_bars(*shot) && risen_bars(*shot) > most_risen) {
                most_risen = risen_bars(*shot);
                loud = std::move(shot);
            }
            return most_risen >= 8 || !is_playing;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(15));
    speaker.join();
    if (loud)
        save_ppm(*loud, fs::path(NOLU_E2E_SHOT_DIR) / "hud-speech.ppm");
    press_x_key(RIGHT_ALT, false);
    EXPECT_TRUE(rose);
    EXPECT_GE(most_risen, 8) << "the bars did not rise with the speech";
    ASSERT_TRUE(loud);
    EXPECT_GE(tallest_bar(*loud), 12);
}

// xcompmgr on the test's display, running once it holds the screen's compositing-manager
// selection: from then on GTK takes the screen for composited.
class Compositor {
public:
    Compositor() : m_service(Service::start({ "xcompmgr" })) {}
    bool wait_until_running() {
        std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
        if (!display)
            return false;
        Atom const selection = XInternAtom(display.get(), "_NET_WM_CM_S0", False);
        return wait_until([&] { return XGetSelectionOwner(display.get(), selection) != None; });
    }

private:
    Service m_service;
};

// Each pixel within a step of what the desktop shows behind the window's area.
bool shows_only(Shot const& shot, Shot const& behind) {
    if (shot.pixels.size() != behind.pixels.size())
        return false;
    for (std::size_t i = 0; i < shot.pixels.size(); ++i) {
        auto const near = [](unsigned char a, unsigned char b) { return std::abs(int(a) - int(b)) <= 2; };
        Rgb const a = shot.pixels[i], b = behind.pixels[i];
        if (!near(a.red, b.red) || !near(a.green, b.green) || !near(a.blue, b.blue))
            return false;
    }
    return true;
}

// Stands in for the engine: prints its transcript, or fails while the file "fail" exists.
std::string failing_on_demand_engine(fs::path const& record) {
    return "#!/bin/sh\n"
           "if [ -e '" + (record / "fail").string() + "' ]; then echo 'model file is broken' >&2; exit 3; fi\n"
           "echo 'hello from the hud'\n";
}

// A compositing manager keeps the transparent HUD window mapped: what the user sees of it is
// whatever its view draws over the desktop. At rest after start, after the typed text, after
// an error status has had its three seconds and after a cancel, that is nothing at all.
TEST(HudE2E, OnACompositedDesktopTheHudShowsTheDesktopWheneverItsViewIsEmpty) {
#ifndef NOLU_E2E_LISTENERS_LOGGED
    GTEST_SKIP() << "the first recording's bars need the page's listeners, logged only by builds with NOLU_AUTOMATION";
#endif
    XServer x(XServer::Options { .width = 1920, .height = 1080 });
    Compositor compositor;
    ASSERT_TRUE(compositor.wait_until_running()) << "xcompmgr did not take the screen";
    SessionBus bus;
    PulseAudio pulse;
    TempDir record;
    fs::path const data = pulse.home() / ".nolu";
    write_script(data / "bin" / "whisper-cli", failing_on_demand_engine(record.path()));
    write_file(data / "models" / "ggml-small.bin", "model");
    // No cue tones: they would reach the null sink, whose monitor is the microphone.
    write_file(data / "settings.json", R"({"model": "small", "language": "en", "sound_feedback": false})");

    // The HUD's place on a 1920 × 1080 screen, as the desktop shows it before nolu runs.
    WindowGeometry const area { 900, 960, 120, 30 };
    auto const behind = grab(area);
    ASSERT_TRUE(behind);
    TargetWindow target;
    // WebKit left to choose its drawing, as on the user's desktop.
    NoluProcess nolu(pulse.home(), { "--autostart" });
    XQuery query;
    auto const hud = query.wait_for("NOLU HUD");
    ASSERT_TRUE(hud) << nolu.err();
    ASSERT_TRUE(wait_until([&] { return query.is_viewable(*hud); }, std::chrono::seconds(60), std::chrono::milliseconds(2)))
        << "the HUD is not on screen";

    std::optional<Shot> shot;
    auto const shows_desktop = [&] {
        shot = grab(area);
        return shot && shows_only(*shot, *behind);
    };
    auto const keep_failure = [&](char const* name) {
        if (shot)
            save_ppm(*shot, fs::path(NOLU_E2E_SHOT_DIR) / name);
    };
    // From its mapping until its page listens, and a second longer, the empty HUD shows only the
    // desktop: not even for the moment before its first frame or before the page's styles have come.
    auto const mapped = std::chrono::steady_clock::now();
    auto const listening = [&] {
        std::string const out = nolu.out();
        for (char const* event : { "recording-changed", "status", "audio-level" })
            if (out.find(std::string("[shell] hud がイベント ") + event + " を待ち受けます") == std::string::npos)
                return false;
        return out.find(KEYS_RECORDED) != std::string::npos && out.find("[audio] device=") != std::string::npos;
    };
    int grabs = 0;
    bool covered = false;
    while (!covered && (!listening() || std::chrono::steady_clock::now() - mapped < std::chrono::seconds(1))) {
        ASSERT_LT(std::chrono::steady_clock::now() - mapped, std::chrono::seconds(60)) << nolu.out() << nolu.err();
        covered = !shows_desktop();
        ++grabs;
    }
    keep_failure("hud-composited-mapped.ppm");
    EXPECT_FALSE(covered) << "the HUD covered the desktop "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mapped).count()
                          << " ms after its mapping (grab " << grabs << ")";
    auto const placed = query.geometry(*hud);
    ASSERT_EQ(std::make_pair(placed.x, placed.y), std::make_pair(area.x, area.y));
    auto const record_until_bars = [&] {
        std::size_t const starts = starts_in(nolu.out());
        press_x_key(RIGHT_ALT, true);
        bool const bars = wait_until([&] { return starts_in(nolu.out()) > starts; }, std::chrono::seconds(30))
            && wait_until([&] {
                   shot = grab(area);
                   return shot && shows_bars(*shot);
               });
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the length of the recording
        return bars;
    };

    bool const empty_at_start = wait_until(shows_desktop);
    keep_failure("hud-composited-start.ppm");
    EXPECT_TRUE(empty_at_start) << "the HUD at rest covers the desktop";

    // A dictation whose text is typed into the target window.
    bool bars = record_until_bars();
    press_x_key(RIGHT_ALT, false);
    keep_failure("hud-composited-recording.ppm");
    EXPECT_TRUE(bars) << "no bars while recording";
    ASSERT_TRUE(target.wait_for_pastes(1, std::chrono::seconds(60))) << nolu.out() << nolu.err();
    bool const empty_after_text = wait_until(shows_desktop, std::chrono::seconds(2));
    keep_failure("hud-composited-typed.ppm");
    EXPECT_TRUE(empty_after_text) << "the HUD still shows something 2 s after the text was typed";

    // A dictation that ends with an error status, shown for three seconds.
    write_file(record / "fail", "");
    std::size_t const errors = count_of(nolu.err(), "[transcribe] エラー: ");
    bars = record_until_bars();
    press_x_key(RIGHT_ALT, false);
    EXPECT_TRUE(bars) << "no bars while recording";
    ASSERT_TRUE(wait_until([&] { return count_of(nolu.err(), "[transcribe] エラー: ") > errors; }, std::chrono::seconds(60)))
        << nolu.out() << nolu.err();
    auto const error_shown = std::chrono::steady_clock::now();
    EXPECT_FALSE(shows_desktop()) << "the error status is not on the HUD";
    bool const empty_after_error = wait_until(shows_desktop, std::chrono::seconds(3 + 2));
    keep_failure("hud-composited-error.ppm");
    EXPECT_TRUE(empty_after_error) << "the HUD still shows something 2 s after the error status timed out";
    EXPECT_GE(std::chrono::steady_clock::now() - error_shown, std::chrono::milliseconds(2500)) << "the error left early";

    // A recording cancelled with Esc while the key is held.
    std::size_t const cancels = count_of(nolu.out(), "[hotkey] ✕ 録音を破棄（Esc）");
    bars = record_until_bars();
    press_x_key(ESCAPE, true);
    press_x_key(ESCAPE, false);
    ASSERT_TRUE(wait_until([&] { return count_of(nolu.out(), "[hotkey] ✕ 録音を破棄（Esc）") > cancels; })) << nolu.out();
    press_x_key(RIGHT_ALT, false);
    EXPECT_TRUE(bars) << "no bars while recording";
    bool const empty_after_cancel = wait_until(shows_desktop, std::chrono::seconds(2));
    keep_failure("hud-composited-cancel.ppm");
    EXPECT_TRUE(empty_after_cancel) << "the HUD still shows something 2 s after the cancel";
    EXPECT_TRUE(nolu.running());
}

}
}
