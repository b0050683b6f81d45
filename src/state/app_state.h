#pragma once
// AppState: what the commands, the key handler and the worker threads share.
#include "audio/recorder/recorder.h"
#include "config/settings.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace nolu {

// The current settings behind their lock. Readers copy the whole value and work on the copy.
struct SharedSettings {
    // Every writer (a learned correction, update_settings, the model switch after a
    // download) holds this for its whole read, change, save and replace, and takes it
    // before `mutex`, so writers never overwrite each other in memory or leave the file
    // and memory apart. Readers never take it. `mutex` is never held across a save: the
    // keyring may keep a save waiting for the user while the key handler copies the settings.
    std::mutex writer_mutex;
    mutable std::mutex mutex;
    Settings value;

    explicit SharedSettings(Settings settings) : value(std::move(settings)) {}

    Settings copy() const {
        std::lock_guard lock(mutex);
        return value;
    }
    template <typename T> T copy_field(T Settings::*field) const {
        std::lock_guard lock(mutex);
        return value.*field;
    }
};

// A text behind its lock (the last dictated text).
struct SharedText {
    mutable std::mutex mutex;
    std::string value;

    std::string copy() const {
        std::lock_guard lock(mutex);
        return value;
    }
    void replace(std::string text) {
        std::lock_guard lock(mutex);
        value = std::move(text);
    }
};

struct AppState {
    std::shared_ptr<SharedSettings> settings;
    std::shared_ptr<audio::RecorderState> recorder;
    std::shared_ptr<SharedText> last_text;
};

// The state at start: the loaded settings, the recorder made first, an empty last text.
inline AppState make_app_state(Settings settings, std::shared_ptr<audio::RecorderState> recorder) {
    return AppState {
        .settings = std::make_shared<SharedSettings>(std::move(settings)),
        .recorder = std::move(recorder),
        .last_text = std::make_shared<SharedText>(),
    };
}

}
