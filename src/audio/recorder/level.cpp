// "nolu-audio-emit": publishes the level while a recording runs.
#include "recorder.h"

#include "core/thread.h"

#include <chrono>
#include <thread>

namespace nolu::audio {

void audio_level_emitter(AppHandle& app, std::shared_ptr<RecorderState> state, std::stop_token stop) {
    while (!stop.stop_requested()) {
        // Idle, the emitter sleeps until a recording starts instead of waking every period.
        {
            std::unique_lock lock(state->recording_started_mutex);
            if (!state->recording_started.wait(lock, stop, [&] { return state->recording.load(); })) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        if (!state->recording.load()) continue;
        try {
            app.emit_json("audio-level", level_json(state->level.load()));
        } catch (...) {
            // A failed emission is dropped; the next one follows in 33 ms.
        }
    }
}

Result<void> start_level_emitter(AppHandle& app, std::shared_ptr<RecorderState> state) {
    return spawn_detached("nolu-audio-emit", [&app, state = std::move(state)] { audio_level_emitter(app, state); });
}

}
