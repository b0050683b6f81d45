// What the capture benchmarks share: the default device opened on a new recorder state, and
// the level emitter running as in the program, its events going nowhere.
#pragma once

#include "audio/recorder/recorder.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

namespace nolu::bench {

class NullAppHandle : public AppHandle {
public:
    void emit_json(std::string_view, std::string) override {}
};

struct CaptureRun {
    std::shared_ptr<audio::RecorderState> state;
    audio::CaptureStream stream;
};

// None (the reason on standard error) when the device cannot be opened.
inline std::optional<CaptureRun> open_default_capture() {
    auto state = std::make_shared<audio::RecorderState>();
    auto stream = audio::open_capture(state);
    if (!stream) {
        std::fprintf(stderr, "capture failed: %s\n", stream.error().message.c_str());
        return std::nullopt;
    }
    return CaptureRun { std::move(state), std::move(*stream) };
}

// Publishes the state's level until it is destroyed.
class LevelEmitter {
public:
    explicit LevelEmitter(std::shared_ptr<audio::RecorderState> state)
        : m_thread([this, state = std::move(state)](std::stop_token stop) { audio::audio_level_emitter(m_app, state, stop); }) {}

private:
    NullAppHandle m_app;
    std::jthread m_thread;
};

}
