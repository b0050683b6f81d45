#pragma once
// The recorder: the default microphone held open for the program's life, the level of
// every capture buffer, and the samples of the current recording saved as a 16 kHz WAV.
#include "core/app_handle.h"
#include "core/result.h"
#include "core/unique_fd.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::audio {

// One for the program's life, shared through std::shared_ptr by everyone who records.
struct RecorderState {
    RecorderState();  // opens recording_wake
    std::mutex samples_mutex;
    std::vector<float> samples;  // mono at sample_rate; appended only while recording
    std::mutex device_name_mutex;
    std::string device_name = "（未取得）";
    std::atomic<std::uint32_t> sample_rate { 16000 };  // set once the device is configured
    std::atomic<float> level { 0.0f };                 // RMS of the latest buffer with a whole frame
    std::atomic<bool> recording { false };  // set only by start_recording; cleared by anyone
    // Wakes the level emitter, which sleeps without a timer while nothing is recorded.
    std::mutex recording_started_mutex;
    std::condition_variable_any recording_started;
    // An eventfd that start_recording signals: between recordings the capture reader does
    // not watch the device and reads seldom, so a start has to wake it. Empty when the
    // system gave none.
    UniqueFd recording_wake;
    // The capture thread's hold on the device: whether a stream delivers, whether the thread
    // is there to open one again, and the requests to try at once instead of after the wait.
    std::mutex capture_mutex;
    std::condition_variable_any capture_changed;
    bool is_capturing = false;
    bool is_reconnecting = false;  // the capture thread runs and opens the device again when lost
    std::uint64_t retry_requests = 0;
    std::uint64_t retries_done = 0;  // the last request that an attempt has answered
    std::uint64_t streams_lost = 0;  // counted by the reader of a stream whose device is gone
    std::uint64_t device_opens = 0;  // attempts of the capture thread to open the device
    bool has_announced_device = false;  // under device_name_mutex: the start-up line is printed once
};

// --- Threads -------------------------------------------------------------------------

// The waits of the capture thread before it opens the device again: the first after a loss
// or a failed start, doubled at each failure up to the last; a stream that lived `steady`
// was a working device, and its loss starts from the first again. While a recording is
// held the device is tried at the first wait, so speech after its return is heard.
struct RetryWaits {
    std::chrono::milliseconds first { 250 };
    std::chrono::milliseconds last { 4000 };
    std::chrono::milliseconds steady { 30'000 };
};

// Body of "nolu-audio": opens the device and holds the stream until `stop` is requested
// (never, with the default token). A stream that cannot start or is lost is opened again
// after a growing wait; one line on stderr says it is lost, one that it is back.
void audio_thread(std::shared_ptr<RecorderState> state, std::stop_token stop = {});
// The work of "nolu-audio"; returns only when `stop` is requested.
void capture_loop(std::shared_ptr<RecorderState> state, std::stop_token stop = {}, RetryWaits waits = {});
// True when a capture stream delivers. Without one, asks the capture thread to try the
// device at once and waits up to `timeout` for that attempt.
bool wait_for_capture(RecorderState& state, std::chrono::milliseconds timeout);
// Body of "nolu-audio-emit": every 33 ms while recording, "audio-level" with the level.
// Runs until `stop` is requested (never, with the default token). `app` must outlive it.
void audio_level_emitter(AppHandle& app, std::shared_ptr<RecorderState> state, std::stop_token stop = {});

// Start the two threads detached. The error is the system's text when the thread
// itself cannot start; a device that cannot open is not an error here.
Result<void> start_audio_thread(std::shared_ptr<RecorderState> state);
Result<void> start_level_emitter(AppHandle& app, std::shared_ptr<RecorderState> state);

// --- Recordings ----------------------------------------------------------------------

// Empties the samples (keeping their storage), sets `recording` and wakes the capture reader.
void start_recording(RecorderState& state);
// Body of "nolu-discard": clears `recording` and drops the samples.
void discard_recording(RecorderState& state);
// True when the current recording holds samples.
bool has_samples(RecorderState& state);
// A copy of device_name.
std::string read_device_name(RecorderState& state);

// A saved recording. `lock` keeps every other save off the file: hold it until the
// engine that reads the file has exited, and release it on the thread that saved.
struct SavedWav {
    std::filesystem::path path;  // absolute
    std::unique_lock<std::mutex> lock;
};
// What stop_and_save gives: the file; or no file, with `failure` set when it could not be
// written ("録音の保存に失敗: " and the cause) and unset for a recording too short.
struct SavedRecording {
    std::optional<SavedWav> wav;
    std::optional<std::string> failure;
    bool has_value() const { return wav.has_value(); }
    explicit operator bool() const { return has_value(); }
    SavedWav* operator->() { return &*wav; }
    void reset() { wav.reset(); }  // lets go of the file and its lock
};
// Takes the samples and writes them as "nolu_last.wav" in the recording folder (wav_path),
// 16 kHz mono 16-bit. No file for a recording shorter than a seventh of a second, or for a
// file that cannot be written (that failure is also printed).
SavedRecording stop_and_save(RecorderState& state);

// --- The capture stream --------------------------------------------------------------

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view short_name(SampleFormat format);

// One input configuration a device offers.
struct InputConfig {
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    bool operator==(InputConfig const&) const = default;
};

// The highest ranked configuration: two channels, one channel, more channels; F32, I16,
// U16; a range holding 44100 Hz; the higher top rate. Nothing for an empty list.
std::optional<InputConfig> best_input_config(std::span<InputConfig const> configs);
// 44100 Hz when the range holds it, else the range's top rate.
std::uint32_t chosen_rate(InputConfig const& config);
// Chooses among `configs` and announces the choice: stores the rate and the name in the
// state, adds the event-log line and prints the start-up line (only for the first device
// opened; a device opened again is announced by the capture thread). Fails for no
// configuration and for a format the recorder does not convert.
Result<InputConfig> adopt_input_config(RecorderState& state, std::string const& device_name,
    std::span<InputConfig const> configs);

// The open ALSA "default" capture stream with its reader thread; dropping it stops the
// reader and closes the device. A reader that finds the device gone prints why, counts the
// loss in `streams_lost` and ends.
class CaptureStream {
public:
    CaptureStream(CaptureStream&&) noexcept;
    CaptureStream& operator=(CaptureStream&&) noexcept;
    ~CaptureStream();
    struct Impl;

private:
    explicit CaptureStream(std::unique_ptr<Impl> impl);
    friend Result<CaptureStream> open_capture(std::shared_ptr<RecorderState> state);
    std::unique_ptr<Impl> m_impl;
};
// The capture start up to a running stream; the error is the text for the start-up line.
Result<CaptureStream> open_capture(std::shared_ptr<RecorderState> state);

// --- Buffers -------------------------------------------------------------------------

// Mixes an interleaved buffer to mono, sets `level` and appends while recording.
// A channel count of 0 counts as 1; samples after the last whole frame are ignored.
void process_samples(RecorderState& state, std::span<float const> samples, std::uint16_t channels);
// The data callbacks, one per accepted format. `LevelOnly` sets the level and never
// appends: for buffers captured between recordings, which no recording may take even
// if one starts while they are handed on.
enum class Delivery { Recordable, LevelOnly };
void on_input_f32(RecorderState& state, std::uint16_t channels, std::span<float const> buffer,
    Delivery delivery = Delivery::Recordable);
void on_input_i16(RecorderState& state, std::uint16_t channels, std::span<std::int16_t const> buffer,
    Delivery delivery = Delivery::Recordable);
void on_input_u16(RecorderState& state, std::uint16_t channels, std::span<std::uint16_t const> buffer,
    Delivery delivery = Delivery::Recordable);
float i16_to_float(std::int16_t sample);   // s / 32767
float u16_to_float(std::uint16_t sample);  // s / 65535 * 2 - 1

// "audio-level" payload: the shortest text that reads back as the same float, or null.
std::string level_json(float level);

// --- The WAV file --------------------------------------------------------------------

inline constexpr std::uint32_t WAV_RATE = 16000;
// Fewer samples than this (a seventh of the rate) make no file.
constexpr std::size_t min_recording_samples(std::uint32_t rate) { return rate / 7; }
// Linear interpolation to 16 kHz in 32-bit float; the samples unchanged at 16 kHz.
std::vector<float> resample_to_16k(std::vector<float> samples, std::uint32_t rate);
// Clamped to -1..1, times 32767, truncated; NaN gives 0.
std::int16_t to_pcm16(float sample);
// The canonical 44-byte header for `data_bytes` bytes of mono 16-bit samples at `rate`.
std::array<std::uint8_t, 44> wav_header(std::uint32_t data_bytes, std::uint32_t rate = WAV_RATE);
// "nolu_last.wav", made absolute, in TMPDIR when set; else in XDG_RUNTIME_DIR when that is
// an owner-only folder of this user; else in "nolu-<uid>" in /tmp, made owner-only and used
// only when it is a folder of this user (the error says why not).
Result<std::filesystem::path> wav_path();
// Writes the file: opened without following links, mode 0600, only a regular file of
// this user; header first with sizes 0, completed at the end.
Result<void> write_wav(std::filesystem::path const& path, std::span<float const> samples);

}
