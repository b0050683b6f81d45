#include "hotkey/thread_effects.h"

#include "audio/recorder/recorder.h"
#include "core/log.h"
#include "core/thread.h"
#include "inject/inject.h"
#include "storage/event_log.h"
#include "storage/platform.h"

#include <mutex>
#include <utility>

namespace nolu::hotkey {

void ThreadEffects::start_recording() {
    std::lock_guard lock(m_discard->mutex);
    if (std::exchange(m_discard->pending, false)) audio::discard_recording(*m_recorder);
    audio::start_recording(*m_recorder);
}

void ThreadEffects::stop_recording() { m_recorder->recording.store(false); }

void ThreadEffects::show_hud() { show_hud_on_main(); }

bool ThreadEffects::is_wayland() { return storage::is_wayland(); }

std::string ThreadEffects::active_window_class() { return inject::active_window_class(); }

void ThreadEffects::record_event(std::string_view line) { storage::record_event(line); }

void ThreadEffects::print(std::string_view line) { log::out(line); }

// A thread that cannot start drops its job: the recording is already stopped, and its
// samples wait in the recorder until the next start.
void ThreadEffects::start_dictation(DictationJob job) {
    job.turn = m_order.take();
    // The thread's body must be copyable and the job is not (its turn).
    auto owned = std::make_shared<DictationJob>(std::move(job));
    (void)spawn_detached("nolu-pipeline", [owned] { run_dictation(std::move(*owned)); });
}

void ThreadEffects::start_correction(CorrectionJob job) {
    job.turn = m_order.take();
    auto owned = std::make_shared<CorrectionJob>(std::move(job));
    (void)spawn_detached("nolu-correction", [owned] { run_correction(std::move(*owned)); });
}

// The discard thread may start only after the next recording has begun; whichever of the
// two comes first drops the cancelled samples, so a late discard never clears the flag or
// the samples of a newer recording.
void ThreadEffects::start_discard() {
    {
        std::lock_guard lock(m_discard->mutex);
        m_discard->pending = true;
    }
    (void)spawn_detached("nolu-discard", [recorder = m_recorder, discard = m_discard] {
        std::lock_guard lock(discard->mutex);
        if (std::exchange(discard->pending, false)) audio::discard_recording(*recorder);
    });
}

bool ThreadEffects::is_injecting() { return inject::is_injecting(); }

bool ThreadEffects::is_own_key_event(KeyEvent const& event) {
    unsigned const x_code = event.key.name == NamedKey::None ? event.key.x_code : x_code_of(event.key.name);
    return inject::take_own_key_event(x_code, event.kind == KeyEvent::Kind::Press);
}

// Long enough for a device that is back to open; a key event waits no longer than this.
bool ThreadEffects::has_capture() { return audio::wait_for_capture(*m_recorder, std::chrono::seconds(1)); }

bool ThreadEffects::has_recorded_audio() { return audio::has_samples(*m_recorder); }

}
