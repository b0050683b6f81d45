// The HUD's window on a screen without compositing: mapped only while its view draws something.
#include "lib/lib.h"

#include <nlohmann/json.hpp>

namespace nolu::app {

namespace {

constexpr char const* HUD_WINDOW = "hud";

// These two statuses get LONG_TIME. Any other non-empty status gets SHORT_TIME.
bool is_long_status(std::string_view text) { return text == "認識中…" || text == "AI整形中…"; }

HudViewMirror& mirror() {  // main thread only
    static HudViewMirror hud;
    return hud;
}

// Maps the window when the view starts drawing and unmaps it when the view empties.
void follow_mode(HudViewMirror::Mode before) {
    HudViewMirror::Mode const now = mirror().mode();
    // On a composited screen the window stays mapped, so mode changes need no window work. A
    // change between Recording and Busy matches neither branch below, so the window stays mapped.
    if (hud_always_mapped() || now == before)
        return;
    if (now == HudViewMirror::Mode::Idle)
        (void)shell::hide_window(HUD_WINDOW);
    else if (before == HudViewMirror::Mode::Idle)
        show_hud();
}

void arm(std::optional<HudViewMirror::HideTimer> timer) {
    if (!timer)
        return;
    // The mode is read before the timer fires, so follow_mode can see whether the timer emptied
    // the view. If the timer was replaced meanwhile, its id no longer equals m_armed and
    // on_hide_timer ignores it.
    shell::post_to_main_after(timer->delay, [id = timer->id] {
        auto const before = mirror().mode();
        mirror().on_hide_timer(id);
        follow_mode(before);
    });
}

void follow_event(std::string const& event, std::string const& payload_json) {
    // Parsing without exceptions turns bad JSON into a discarded value. That value passes neither
    // type test, so the event changes nothing.
    auto const payload = nlohmann::json::parse(payload_json, nullptr, false);
    auto const before = mirror().mode();
    if (event == "recording-changed" && payload.is_boolean())
        arm(mirror().on_recording_changed(payload.get<bool>()));
    else if (event == "status" && payload.is_string())
        arm(mirror().on_status(payload.get<std::string>()));
    follow_mode(before);
}

class HudFollowingAppHandle final : public AppHandle {
public:
    explicit HudFollowingAppHandle(std::shared_ptr<AppHandle> windows) : m_windows(std::move(windows)) {}

    void emit_json(std::string_view event, std::string payload_json) override {
        if (event != "recording-changed" && event != "status") {
            m_windows->emit_json(event, std::move(payload_json));
            return;
        }
        // The payload is copied here because the follow-up still needs it after m_windows takes
        // the moved original.
        std::string payload = payload_json;
        m_windows->emit_json(event, std::move(payload_json));
        // Posted after the delivery, so the window follows the view in the order the view changes.
        shell::post_to_main([event = std::string(event), payload = std::move(payload)] { follow_event(event, payload); });
    }

private:
    std::shared_ptr<AppHandle> m_windows;
};

}

HudViewMirror::HideTimer HudViewMirror::start_timer(std::chrono::milliseconds delay) {
    // Each arm gets a fresh id, and on_hide_timer accepts only that id. Ids start at 1 so that 0
    // can mean none.
    m_armed = m_next_id++;
    return HideTimer { m_armed, delay };
}

std::optional<HudViewMirror::HideTimer> HudViewMirror::on_recording_changed(bool recording) {
    if (recording) {
        // A recording cancels any pending hide timer, so the pill stays up for the whole
        // recording.
        m_armed = 0;
        m_mode = Mode::Recording;
        return std::nullopt;
    }
    // When recording stops, the spinner shows until a status arrives or LONG_TIME runs out.
    m_mode = Mode::Busy;
    return start_timer(LONG_TIME);
}

std::optional<HudViewMirror::HideTimer> HudViewMirror::on_status(std::string_view text) {
    if (text.empty()) {
        m_armed = 0;
        // During a recording, an empty status only clears the timer and leaves the pill up.
        if (m_mode != Mode::Recording)
            m_mode = Mode::Idle;
        return std::nullopt;
    }
    if (m_mode != Mode::Recording)
        m_mode = Mode::Busy;
    return start_timer(is_long_status(text) ? LONG_TIME : SHORT_TIME);
}

void HudViewMirror::on_hide_timer(std::uint64_t id) {
    // Stale or cleared timers do nothing. Only Busy falls back to Idle.
    if (id == 0 || id != m_armed)
        return;
    m_armed = 0;
    if (m_mode == Mode::Busy)
        m_mode = Mode::Idle;
}

// A composited screen can draw the transparent window, so the HUD never needs unmapping there.
bool hud_always_mapped() { return shell::is_screen_composited(); }

std::shared_ptr<AppHandle> hud_following_app_handle(std::shared_ptr<AppHandle> windows) {
    return std::make_shared<HudFollowingAppHandle>(std::move(windows));
}

}
