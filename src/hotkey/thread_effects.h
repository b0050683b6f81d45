#pragma once
// The key handler's real effects: the shared recorder, the HUD hook, the window class,
// the event log and the detached worker threads.
#include "hotkey/hotkey.h"

#include <memory>
#include <mutex>

namespace nolu::hotkey {

class ThreadEffects final : public KeyEffects {
public:
    explicit ThreadEffects(std::shared_ptr<audio::RecorderState> recorder) : m_recorder(std::move(recorder)) {}
    void start_recording() override;
    void stop_recording() override;
    void show_hud() override;
    bool is_wayland() override;
    std::string active_window_class() override;
    void record_event(std::string_view line) override;
    void print(std::string_view line) override;
    void start_dictation(DictationJob job) override;
    void start_correction(CorrectionJob job) override;
    void start_discard() override;
    bool is_injecting() override;
    bool is_own_key_event(KeyEvent const& event) override;
    bool has_capture() override;
    bool has_recorded_audio() override;

private:
    std::shared_ptr<audio::RecorderState> m_recorder;
    // Taken here, on the key listener's thread, so the turns follow the order of the stops.
    DictationOrder m_order;
    // A cancelled recording whose samples are not dropped yet. The lock makes the drop and
    // a new start happen one after the other, never interleaved.
    struct PendingDiscard {
        std::mutex mutex;
        bool pending = false;
    };
    std::shared_ptr<PendingDiscard> m_discard = std::make_shared<PendingDiscard>();
};

}
