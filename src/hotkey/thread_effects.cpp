#include "hotkey/thread_effects.h"

#include "audio/recorder/recorder.h"
#include "core/log.h"
#include "core/thread.h"
#include "inject/inject.h"
#include "storage/event_log.h"
#include "storage/platform.h"

namespace nolu::hotkey {

void ThreadEffects::start_recording() { audio::start_recording(*m_recorder); }

void ThreadEffects::stop_recording() { m_recorder->recording.store(false); }

void ThreadEffects::show_hud() { show_hud_on_main(); }

bool ThreadEffects::is_wayland() { return storage::is_wayland(); }

std::string ThreadEffects::active_window_class() { return inject::active_window_class(); }

void ThreadEffects::record_event(std::string_view line) { storage::record_event(line); }

void ThreadEffects::print(std::string_view line) { log::out(line); }

// A thread that cannot start drops its job: the recording is already stopped, and its
// samples wait in the recorder until the next start.
void ThreadEffects::start_dictation(DictationJob job) {
    (void)spawn_detached("nolu-pipeline", [job = std::move(job)]() mutable { run_dictation(std::move(job)); });
}

void ThreadEffects::start_correction(CorrectionJob job) {
    (void)spawn_detached("nolu-correction", [job = std::move(job)]() mutable { run_correction(std::move(job)); });
}

void ThreadEffects::start_discard() {
    (void)spawn_detached("nolu-discard", [recorder = m_recorder] { audio::discard_recording(*recorder); });
}

bool ThreadEffects::is_injecting() { return inject::is_injecting(); }

}
