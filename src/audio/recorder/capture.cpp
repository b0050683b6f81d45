// The ALSA capture stream: the device "default" opened once, its configurations listed
// from the hardware parameters, and a reader thread that hands the buffers on.
#include "recorder.h"

#include "cue.h"

#include "core/log.h"
#include "core/thread.h"
#include "core/unique_fd.h"

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>

namespace nolu::audio {
namespace {

using PcmHandle = std::unique_ptr<snd_pcm_t, ReleaseWith<snd_pcm_close>>;
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, ReleaseWith<snd_pcm_hw_params_free>>;
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, ReleaseWith<snd_pcm_sw_params_free>>;

constexpr char DEVICE_NAME[] = "default";
// Every wake-up of the reader (and of PulseAudio's client thread behind it) costs far
// more than the samples it brings, so the level meter gets ten buffers a second.
constexpr unsigned PERIOD_MICROSECONDS = 100'000;
// Between recordings the reader leaves the device alone and takes its backlog once a
// second; the buffer holds two such waits.
constexpr unsigned REST_WAIT_MICROSECONDS = 1'000'000;
constexpr unsigned BUFFER_MICROSECONDS = 2 * REST_WAIT_MICROSECONDS;
// Plugins report channel maxima in the thousands; nobody records that many.
constexpr unsigned MAX_CHANNEL_COUNTS = 32;

struct FormatPair {
    SampleFormat format;
    snd_pcm_format_t alsa;
};
// ALSA has no 64-bit integer formats.
constexpr FormatPair FORMATS[] = {
    { SampleFormat::F32, SND_PCM_FORMAT_FLOAT },
    { SampleFormat::I16, SND_PCM_FORMAT_S16 },
    { SampleFormat::U16, SND_PCM_FORMAT_U16 },
    { SampleFormat::I8, SND_PCM_FORMAT_S8 },
    { SampleFormat::U8, SND_PCM_FORMAT_U8 },
    { SampleFormat::I32, SND_PCM_FORMAT_S32 },
    { SampleFormat::U32, SND_PCM_FORMAT_U32 },
    { SampleFormat::F64, SND_PCM_FORMAT_FLOAT64 },
};

snd_pcm_format_t alsa_format(SampleFormat format) {
    for (auto const& pair : FORMATS)
        if (pair.format == format) return pair.alsa;
    return SND_PCM_FORMAT_UNKNOWN;
}

HwParams new_hw_params() {
    snd_pcm_hw_params_t* raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0) throw std::bad_alloc();
    return HwParams(raw);
}

HwParams copy_of(snd_pcm_hw_params_t const* params) {
    auto copy = new_hw_params();
    snd_pcm_hw_params_copy(copy.get(), params);
    return copy;
}

std::vector<InputConfig> list_configs(snd_pcm_t* pcm, snd_pcm_hw_params_t* any) {
    std::vector<InputConfig> configs;
    if (snd_pcm_hw_params_set_access(pcm, any, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return configs;
    for (auto const& pair : FORMATS) {
        if (snd_pcm_hw_params_test_format(pcm, any, pair.alsa) != 0) continue;
        auto with_format = copy_of(any);
        if (snd_pcm_hw_params_set_format(pcm, with_format.get(), pair.alsa) < 0) continue;
        unsigned min_channels = 0, max_channels = 0;
        if (snd_pcm_hw_params_get_channels_min(with_format.get(), &min_channels) < 0) continue;
        if (snd_pcm_hw_params_get_channels_max(with_format.get(), &max_channels) < 0) continue;
        unsigned const last = std::min({ max_channels, min_channels + MAX_CHANNEL_COUNTS - 1, 65535u });
        for (unsigned channels = std::max(min_channels, 1u); channels <= last; ++channels) {
            if (snd_pcm_hw_params_test_channels(pcm, with_format.get(), channels) != 0) continue;
            auto with_channels = copy_of(with_format.get());
            if (snd_pcm_hw_params_set_channels(pcm, with_channels.get(), channels) < 0) continue;
            unsigned min_rate = 0, max_rate = 0;
            int direction = 0;
            if (snd_pcm_hw_params_get_rate_min(with_channels.get(), &min_rate, &direction) < 0) continue;
            if (snd_pcm_hw_params_get_rate_max(with_channels.get(), &max_rate, &direction) < 0) continue;
            configs.push_back({ static_cast<std::uint16_t>(channels), pair.format, min_rate, max_rate });
        }
    }
    return configs;
}

// Between the first start and the process's end the device may come and go many times:
// ALSA's own lines from the capture threads would repeat at every attempt, and ours carry
// the same error text.
thread_local bool t_is_alsa_quiet = false;

void print_alsa_error(char const* file, int line, char const* function, int code, char const* format, ...) {
    if (t_is_alsa_quiet) return;
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "ALSA lib %s:%i:(%s) ", file, line, function);
    std::vfprintf(stderr, format, args);
    va_end(args);
    if (code != 0) std::fprintf(stderr, ": %s", snd_strerror(code));
    std::fputc('\n', stderr);
}

void quiet_alsa_on_this_thread() {
    static std::once_flag installed;
    std::call_once(installed, [] { snd_lib_error_set_handler(print_alsa_error); });
    t_is_alsa_quiet = true;
}

std::string alsa_error(int code) { return snd_strerror(code); }

std::string describe_read_error(int code) {
    if (code == -EPIPE) return "入力のオーバーラン（取りこぼし）: " + alsa_error(code);
    if (code == -ESTRPIPE) return "入力デバイスが一時停止されました: " + alsa_error(code);
    return "入力の読み取りに失敗: " + alsa_error(code);
}

}

struct CaptureStream::Impl {
    // Polled before the device's descriptors: the stop request, then the recording start.
    static constexpr std::size_t OWN_FDS = 2;

    std::shared_ptr<RecorderState> state;
    PcmHandle pcm;
    InputConfig config;
    snd_pcm_uframes_t period_frames = 0;
    snd_pcm_uframes_t buffer_frames = 0;  // one read takes up to the whole buffer
    int rest_wait_ms = 0;
    UniqueFd stop;
    std::vector<pollfd> fds;
    std::vector<float> f32_buffer;
    std::vector<std::int16_t> i16_buffer;
    std::vector<std::uint16_t> u16_buffer;
    std::thread reader;

    ~Impl() {
        if (reader.joinable()) {
            std::uint64_t const one = 1;
            [[maybe_unused]] auto ignored = ::write(stop.get(), &one, sizeof one);
            reader.join();
        }
    }

    void run() {
        quiet_alsa_on_this_thread();
        std::optional<std::string> lost;
        try {
            lost = read_loop();
        } catch (std::exception const& e) {
            lost = e.what();
        } catch (...) {
            lost = "不明なエラー";
        }
        if (!lost) return;
        log::warn("[audio] 入力デバイスとの接続が切れました（再接続を試みます）: {}", *lost);
        {
            std::lock_guard lock(state->capture_mutex);
            state->is_capturing = false;
            ++state->streams_lost;
        }
        state->capture_changed.notify_all();
    }

    void refresh_descriptors() {
        int const count = std::max(snd_pcm_poll_descriptors_count(pcm.get()), 0);
        fds.assign(OWN_FDS + static_cast<std::size_t>(count), pollfd {});
        fds[0] = { stop.get(), POLLIN, 0 };
        fds[1] = { state->recording_wake.get(), POLLIN, 0 };
        snd_pcm_poll_descriptors(pcm.get(), fds.data() + OWN_FDS, static_cast<unsigned>(count));
    }

    // Between recordings only the level is kept and nobody shows it, so the reader does not
    // watch the device: it reads the backlog once a second, which spares most wake-ups of
    // the reader and of PulseAudio's client thread. A start wakes it at once. Without a
    // start signal it could not tell a start in time, so it always watches.
    // Returns when stopped (nothing) or when the device is lost (the cause).
    std::optional<std::string> read_loop() {
        refresh_descriptors();
        bool const can_rest = static_cast<bool>(state->recording_wake);
        // A device opened again during a recording goes on with it at once.
        bool watching = !can_rest || state->recording.load();
        while (true) {
            int const ready = watching ? ::poll(fds.data(), fds.size(), -1) : ::poll(fds.data(), OWN_FDS, rest_wait_ms);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return "入力の待機に失敗: " + std::system_category().message(errno);
            }
            if (fds[0].revents != 0) return std::nullopt;
            if (fds[1].revents != 0) {
                std::uint64_t starts = 0;
                [[maybe_unused]] auto ignored = ::read(fds[1].fd, &starts, sizeof starts);
            }
            if (!watching) {
                // Frames waiting when a recording starts were captured before the key press:
                // they only set the level, and the recording begins with the next period.
                bool const started = state->recording.load();
                if (auto lost = read_backlog()) return lost;
                watching = started;
                continue;
            }
            bool const device_ready =
                std::any_of(fds.begin() + OWN_FDS, fds.end(), [](pollfd const& fd) { return fd.revents != 0; });
            if (!device_ready) continue;
            unsigned short revents = 0;
            int const translated = snd_pcm_poll_descriptors_revents(pcm.get(), fds.data() + OWN_FDS,
                static_cast<unsigned>(fds.size() - OWN_FDS), &revents);
            // A client library whose server is gone keeps its descriptor readable and fails
            // only here: the stream's state tells whether it is lost.
            if (translated < 0 || (revents & (POLLIN | POLLERR)) == 0) {
                if (auto lost = check_stream()) return lost;
                continue;
            }

            bool delivered = false;
            while (true) {
                snd_pcm_sframes_t const frames = read_some();
                if (frames == -EAGAIN) break;
                if (frames < 0) {
                    if (auto lost = recover(static_cast<int>(frames))) return lost;
                    break;
                }
                delivered = true;
                // Period by period, so a late read still gives the level meter short buffers.
                auto const read = static_cast<std::size_t>(frames);
                for (std::size_t first = 0; first < read; first += period_frames)
                    deliver(first, std::min<std::size_t>(period_frames, read - first), Delivery::Recordable);
                if (read < buffer_frames) break;
            }
            // An error condition that no read reports: don't spin on it.
            if ((revents & POLLERR) && !delivered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (can_rest && !state->recording.load()) watching = false;
        }
    }

    // Reads all the device holds, also what a client library keeps beyond the ALSA buffer,
    // and sets the level from its newest period. The cause when the device is gone.
    std::optional<std::string> read_backlog() {
        std::size_t newest = 0;
        while (true) {
            snd_pcm_sframes_t const frames = read_some();
            if (frames == -EAGAIN || frames == 0) break;
            if (frames < 0) return recover(static_cast<int>(frames));
            newest = static_cast<std::size_t>(frames);
        }
        std::size_t const kept = std::min<std::size_t>(newest, period_frames);
        if (kept > 0) deliver(newest - kept, kept, Delivery::LevelOnly);
        return std::nullopt;
    }

    snd_pcm_sframes_t read_some() {
        switch (config.format) {
        case SampleFormat::F32: return snd_pcm_readi(pcm.get(), f32_buffer.data(), buffer_frames);
        case SampleFormat::I16: return snd_pcm_readi(pcm.get(), i16_buffer.data(), buffer_frames);
        default: return snd_pcm_readi(pcm.get(), u16_buffer.data(), buffer_frames);
        }
    }

    // Hands on `frames` frames of the read buffer from frame `first`.
    void deliver(std::size_t first, std::size_t frames, Delivery delivery) {
        std::size_t const from = first * config.channels, count = frames * config.channels;
        try {
            switch (config.format) {
            case SampleFormat::F32:
                on_input_f32(*state, config.channels, std::span(f32_buffer).subspan(from, count), delivery);
                break;
            case SampleFormat::I16:
                on_input_i16(*state, config.channels, std::span(i16_buffer).subspan(from, count), delivery);
                break;
            default: on_input_u16(*state, config.channels, std::span(u16_buffer).subspan(from, count), delivery); break;
            }
        } catch (std::exception const& e) {
            log::warn("[audio] stream callback error: {}", e.what());
        }
    }

    // Overruns and suspends are recovered and capture goes on; a device that is gone ends
    // this stream (the cause), and the capture thread opens the device again.
    std::optional<std::string> recover(int code) {
        if (int const rc = snd_pcm_recover(pcm.get(), code, 1); rc < 0)
            return "入力を再開できません: " + alsa_error(rc);
        log::warn("[audio] stream callback error: {}", describe_read_error(code));
        snd_pcm_start(pcm.get());
        refresh_descriptors();
        return std::nullopt;
    }

    // After a wake-up with nothing to read: a stream in error is recovered or lost; a
    // running one waits a moment, so a descriptor that stays readable cannot spin.
    std::optional<std::string> check_stream() {
        snd_pcm_sframes_t const avail = snd_pcm_avail(pcm.get());
        if (avail < 0) return recover(static_cast<int>(avail));
        if (snd_pcm_state(pcm.get()) == SND_PCM_STATE_DISCONNECTED) return std::string("入力デバイスが切断されました");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::nullopt;
    }
};

CaptureStream::CaptureStream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
CaptureStream::CaptureStream(CaptureStream&&) noexcept = default;
CaptureStream& CaptureStream::operator=(CaptureStream&&) noexcept = default;
CaptureStream::~CaptureStream() = default;

Result<CaptureStream> open_capture(std::shared_ptr<RecorderState> state) {
    auto impl = std::make_unique<CaptureStream::Impl>();
    impl->state = std::move(state);

    snd_pcm_t* raw = nullptr;
    if (int const rc = snd_pcm_open(&raw, DEVICE_NAME, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); rc < 0)
        return Error { fmt::format("入力デバイス \"{}\" を開けません: {}", DEVICE_NAME, alsa_error(rc)) };
    impl->pcm.reset(raw);
    snd_pcm_t* pcm = impl->pcm.get();

    auto any = new_hw_params();
    if (int const rc = snd_pcm_hw_params_any(pcm, any.get()); rc < 0)
        return Error { fmt::format("入力デバイスの設定を読み取れません: {}", alsa_error(rc)) };
    auto const configs = list_configs(pcm, any.get());
    auto adopted = adopt_input_config(*impl->state, DEVICE_NAME, configs);
    if (!adopted) return adopted.error();
    impl->config = *adopted;
    std::uint32_t const rate = chosen_rate(impl->config);

    auto fail = [](std::string_view step, int rc) {
        return Error { fmt::format("入力ストリームを作れません（{}）: {}", step, alsa_error(rc)) };
    };
    snd_pcm_hw_params_t* hw = any.get();
    if (int rc = snd_pcm_hw_params_set_format(pcm, hw, alsa_format(impl->config.format)); rc < 0) return fail("format", rc);
    if (int rc = snd_pcm_hw_params_set_channels(pcm, hw, impl->config.channels); rc < 0) return fail("channels", rc);
    if (int rc = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0); rc < 0) return fail("rate", rc);
    unsigned buffer_time = BUFFER_MICROSECONDS, period_time = PERIOD_MICROSECONDS;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, nullptr);
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, nullptr);
    if (int rc = snd_pcm_hw_params(pcm, hw); rc < 0) return fail("hw_params", rc);
    if (int rc = snd_pcm_hw_params_get_period_size(hw, &impl->period_frames, nullptr); rc < 0) return fail("period", rc);
    if (int rc = snd_pcm_hw_params_get_buffer_size(hw, &impl->buffer_frames); rc < 0) return fail("buffer", rc);
    // A device with a short buffer is read more often at rest, so it never overruns.
    impl->rest_wait_ms = static_cast<int>(std::clamp<std::uint64_t>(impl->buffer_frames * 1000ull / rate / 2, 1,
        REST_WAIT_MICROSECONDS / 1000));

    snd_pcm_sw_params_t* raw_sw = nullptr;
    if (int rc = snd_pcm_sw_params_malloc(&raw_sw); rc < 0) return fail("sw_params", rc);
    SwParams sw(raw_sw);
    if (int rc = snd_pcm_sw_params_current(pcm, sw.get()); rc < 0) return fail("sw_params", rc);
    snd_pcm_sw_params_set_avail_min(pcm, sw.get(), impl->period_frames);
    if (int rc = snd_pcm_sw_params(pcm, sw.get()); rc < 0) return fail("sw_params", rc);

    std::size_t const samples = impl->buffer_frames * impl->config.channels;
    switch (impl->config.format) {
    case SampleFormat::F32: impl->f32_buffer.resize(samples); break;
    case SampleFormat::I16: impl->i16_buffer.resize(samples); break;
    default: impl->u16_buffer.resize(samples); break;
    }

    impl->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->stop) return Error { fmt::format("入力ストリームを作れません（eventfd）: {}", std::system_category().message(errno)) };
    // The start request's outcome is ignored: a stream that did not start reports through reads.
    snd_pcm_start(pcm);
    try {
        impl->reader = std::thread([raw_impl = impl.get()] {
            set_current_thread_name("nolu-capture");
            raw_impl->run();
        });
    } catch (std::system_error const& e) {
        return Error { fmt::format("入力スレッドを起動できません: {}", e.code().message()) };
    }
    return CaptureStream(std::move(impl));
}

namespace {

void set_capturing(RecorderState& state, bool is_capturing, std::uint64_t answered) {
    {
        std::lock_guard lock(state.capture_mutex);
        state.is_capturing = is_capturing;
        state.retries_done = std::max(state.retries_done, answered);
    }
    state.capture_changed.notify_all();
}

// Waits out `wait`, or less when a key press asks for an attempt; while a recording is held,
// no longer than the first wait. The requests seen.
std::uint64_t wait_before_retry(RecorderState& state, RetryWaits const& waits, std::chrono::milliseconds wait,
    std::stop_token const& stop) {
    std::unique_lock lock(state.capture_mutex);
    std::uint64_t const answered = state.retries_done;
    auto const since = std::chrono::steady_clock::now();
    auto due = [&] { return since + (state.recording.load() ? std::min(wait, waits.first) : wait); };
    while (!stop.stop_requested() && state.retry_requests <= answered) {
        auto const until = due();
        if (std::chrono::steady_clock::now() >= until) break;
        state.capture_changed.wait_until(lock, stop, until,
            [&] { return state.retry_requests > answered || due() != until; });
    }
    return state.retry_requests;
}

}

void capture_loop(std::shared_ptr<RecorderState> state, std::stop_token stop, RetryWaits waits) {
    quiet_alsa_on_this_thread();
    {
        std::lock_guard lock(state->capture_mutex);
        state->is_reconnecting = true;
    }
    bool is_lost = false;  // a line has said the device is missing; the next stream says it is back
    auto wait = waits.first;
    std::uint64_t requests = 0;
    while (!stop.stop_requested()) {
        std::uint64_t losses;
        {
            std::lock_guard lock(state->capture_mutex);
            losses = state->streams_lost;
            ++state->device_opens;
        }
        auto opened = open_capture(state);
        if (!opened) {
            if (!is_lost) log::warn("[audio] ストリーム起動失敗: {}（マイク確認は Windows 実機で）", opened.error().message);
            is_lost = true;
            set_capturing(*state, false, requests);
        } else {
            CaptureStream const stream = std::move(*opened);
            if (is_lost) {
                log::warn("[audio] 入力デバイスに再接続しました: device={} rate={}Hz", read_device_name(*state),
                    state->sample_rate.load());
                renew_waiting_cue_player();
            }
            is_lost = false;
            set_capturing(*state, true, requests);
            auto const since = std::chrono::steady_clock::now();
            {
                std::unique_lock lock(state->capture_mutex);
                state->capture_changed.wait(lock, stop, [&] { return state->streams_lost != losses; });
            }
            set_capturing(*state, false, requests);
            if (stop.stop_requested()) break;
            is_lost = true;  // the reader has said so
            if (std::chrono::steady_clock::now() - since >= waits.steady) wait = waits.first;
        }
        requests = wait_before_retry(*state, waits, wait, stop);
        // A held recording does not grow the wait.
        if (!state->recording.load()) wait = std::min(wait * 2, waits.last);
    }
    set_capturing(*state, false, requests);
    {
        std::lock_guard lock(state->capture_mutex);
        state->is_reconnecting = false;
    }
    state->capture_changed.notify_all();
}

void audio_thread(std::shared_ptr<RecorderState> state, std::stop_token stop) { capture_loop(std::move(state), stop); }

bool wait_for_capture(RecorderState& state, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state.capture_mutex);
    if (state.is_capturing || !state.is_reconnecting) return state.is_capturing;
    std::uint64_t const request = ++state.retry_requests;
    state.capture_changed.notify_all();
    state.capture_changed.wait_for(lock, timeout,
        [&] { return state.is_capturing || state.retries_done >= request || !state.is_reconnecting; });
    return state.is_capturing;
}

Result<void> start_audio_thread(std::shared_ptr<RecorderState> state) {
    return spawn_detached("nolu-audio", [state = std::move(state)] { audio_thread(state); });
}

}
