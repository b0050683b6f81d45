// The HUD window of the real binary during a recording: its level bars rise when the PulseAudio
// microphone carries loud speech and stay at their floor while it is silent.
#include "e2e/nolu_process.h"

#include "support/pulse.h"
#include "support/session_bus.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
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

int starts_in(std::string const& out) {
    std::string const line = "[hotkey] ▶ 録音開始";
    int count = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + line.size()))
        ++count;
    return count;
}

void save_ppm(Shot const& shot, fs::path const& path) {
    fs::create_directories(path.parent_path());
    std::string bytes = "P6\n" + std::to_string(shot.width) + " " + std::to_string(shot.height) + "\n255\n";
    for (auto const& pixel : shot.pixels)
        bytes += { static_cast<char>(pixel.red), static_cast<char>(pixel.green), static_cast<char>(pixel.blue) };
    write_file(path, bytes);
}

TEST(HudE2E, LevelBarsRiseWithTheMicrophoneAndRestOnSilence) {
    XServer x;
    SessionBus bus;
    PulseAudio pulse;
    // No cue tones: the page's sound would reach the null sink, whose monitor is the microphone.
    write_file(pulse.home() / ".nolu" / "settings.json", R"({"sound_feedback": false})");
    // Software drawing, as the shell tests use: Xvfb has no GPU for WebKit's compositing mode.
    NoluProcess nolu(pulse.home(), { "--autostart" }, { { "WEBKIT_DISABLE_COMPOSITING_MODE", "1" } });
    ASSERT_TRUE(nolu.wait_for_out("[hotkey] 監視開始")) << nolu.out() << nolu.err();
    ASSERT_TRUE(nolu.wait_for_out("[audio] device=")) << nolu.out() << nolu.err();
    XQuery query;
    auto const hud = query.wait_for("NOLU HUD");
    ASSERT_TRUE(hud);

    // The HUD page may still be loading when the first recording starts, and then misses its
    // start; a new recording brings the bars as soon as the page listens.
    std::optional<Shot> silent;
    bool has_bars = false;
    for (int attempt = 1; attempt <= 6 && !has_bars; ++attempt) {
        press_x_key(RIGHT_ALT, true);
        ASSERT_TRUE(wait_until([&] { return starts_in(nolu.out()) >= attempt; }, std::chrono::seconds(30))) << nolu.out();
        // Xvfb has no compositing manager: the HUD is mapped only while it shows something.
        ASSERT_TRUE(wait_until([&] { return query.is_viewable(*hud); }));
        has_bars = wait_until(
            [&] {
                silent = grab(query.geometry(*hud));
                return silent && shows_bars(*silent);
            },
            std::chrono::seconds(5));
        if (!has_bars)
            press_x_key(RIGHT_ALT, false);
    }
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

}
}
