// The data callbacks and the recording flag: everything that touches the samples.
#include "recorder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sys/eventfd.h>
#include <unistd.h>

namespace nolu::audio {
namespace {

// Room for `more` values, doubling the storage when it is short: growing to the exact size
// would copy the whole recording at every buffer.
void make_room(std::vector<float>& samples, std::size_t more) {
    std::size_t const needed = samples.size() + more;
    if (needed > samples.capacity()) samples.reserve(std::max(needed, 2 * samples.capacity()));
}

// Mixes to mono, appends when `keep`, and sets the level.
void mix_down(RecorderState& state, std::span<float const> samples, std::uint16_t channels, bool keep) {
    // Zero channels is treated as one, so the divisor is never zero. Samples that don't fill a
    // whole frame are dropped: for example, 5 samples at 2 channels give 2 frames.
    std::size_t const count = channels == 0 ? 1 : channels;
    std::size_t const frames = samples.size() / count;
    // An empty buffer leaves the previous level as it is, rather than dividing by zero frames.
    if (frames == 0) return;

    // The mutex is taken only when samples are kept, so level-only buffers never contend with
    // readers of the recording.
    std::unique_lock<std::mutex> lock;
    if (keep) {
        lock = std::unique_lock(state.samples_mutex);
        make_room(state.samples, frames);
    }
    float const divisor = static_cast<float>(count);
    float sum_of_squares = 0.0f;
    float const* frame = samples.data();
    for (std::size_t i = 0; i < frames; ++i, frame += count) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < count; ++c) sum += frame[c];
        float const mono = sum / divisor;
        if (keep) state.samples.push_back(mono);
        sum_of_squares += mono * mono;
    }
    // The level is the RMS of the mono signal. For example, two frames with mono values 0.5 and
    // -0.5 give sqrt(0.5 / 2) = 0.5.
    state.level.store(std::sqrt(sum_of_squares / static_cast<float>(frames)));
}

}

// If eventfd fails, the handle is empty. start_recording then skips the wake write, and the reader
// never rests between recordings.
RecorderState::RecorderState() : recording_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void process_samples(RecorderState& state, std::span<float const> samples, std::uint16_t channels) {
    // One reading for the whole buffer, so a buffer is recorded whole or not at all.
    mix_down(state, samples, channels, state.recording.load());
}

// Dividing by 32767 maps 32767 to 1.0, and -32768 lands just below -1.0.
float i16_to_float(std::int16_t sample) { return static_cast<float>(sample) / 32767.0f; }

// Maps 0 to -1.0 and 65535 to 1.0. The middle value 32768 gives about 0.000015, not exactly 0.
float u16_to_float(std::uint16_t sample) { return static_cast<float>(sample) / 65535.0f * 2.0f - 1.0f; }

void on_input_f32(RecorderState& state, std::uint16_t channels, std::span<float const> buffer, Delivery delivery) {
    // Level-only buffers bypass process_samples, so they are never kept, whatever the recording
    // flag says.
    if (delivery == Delivery::LevelOnly) return mix_down(state, buffer, channels, false);
    process_samples(state, buffer, channels);
}

void on_input_i16(RecorderState& state, std::uint16_t channels, std::span<std::int16_t const> buffer,
    Delivery delivery) {
    // The conversion works sample by sample, so the channel interleaving survives for mix_down.
    std::vector<float> converted(buffer.size());
    for (std::size_t i = 0; i < buffer.size(); ++i) converted[i] = i16_to_float(buffer[i]);
    on_input_f32(state, channels, converted, delivery);
}

void on_input_u16(RecorderState& state, std::uint16_t channels, std::span<std::uint16_t const> buffer,
    Delivery delivery) {
    std::vector<float> converted(buffer.size());
    for (std::size_t i = 0; i < buffer.size(); ++i) converted[i] = u16_to_float(buffer[i]);
    on_input_f32(state, channels, converted, delivery);
}

void start_recording(RecorderState& state) {
    {
        std::lock_guard lock(state.samples_mutex);
        // The samples are cleared before the flag rises, so a buffer seen as recording lands in an
        // empty vector.
        state.samples.clear();
    }
    {
        // The flag is set under recording_started_mutex, so a waiter that has just checked it
        // cannot miss the notify that follows.
        std::lock_guard lock(state.recording_started_mutex);
        state.recording.store(true);
    }
    state.recording_started.notify_all();
    // A capture thread waiting to open the device again shortens its wait.
    { std::lock_guard lock(state.capture_mutex); }
    // The empty lock scope above means any waiter that has checked its predicate is already asleep
    // when this notify arrives.
    state.capture_changed.notify_all();
    if (state.recording_wake) {
        std::uint64_t const one = 1;
        // Adds one to the eventfd counter, which wakes the reader's poll. A failed write is
        // ignored.
        [[maybe_unused]] auto ignored = ::write(state.recording_wake.get(), &one, sizeof one);
    }
}

void discard_recording(RecorderState& state) {
    // The flag drops first, so later buffers are not kept. The swap moves the samples out, and
    // they are freed outside the lock when taken goes out of scope.
    state.recording.store(false);
    std::vector<float> taken;
    {
        std::lock_guard lock(state.samples_mutex);
        taken.swap(state.samples);
    }
}

bool has_samples(RecorderState& state) {
    std::lock_guard lock(state.samples_mutex);
    return !state.samples.empty();
}

std::string read_device_name(RecorderState& state) {
    std::lock_guard lock(state.device_name_mutex);
    return state.device_name;
}

std::string level_json(float level) {
    // NaN and infinity have no JSON number form, so they become null. Otherwise to_chars writes
    // the shortest text that reads back as the same float.
    if (!std::isfinite(level)) return "null";
    char text[32];
    auto const result = std::to_chars(text, text + sizeof text, level);
    return std::string(text, result.ptr);
}

}
