// Choosing the input configuration and announcing it.
#include "recorder.h"

#include "core/log.h"
#include "storage/event_log.h"

#include <fmt/format.h>

#include <tuple>
#include <utility>

namespace nolu::audio {
namespace {

auto rank(InputConfig const& config) {
    // Tuples compare left to right. Stereo beats mono, mono beats any other count, and then more
    // channels win. After that, F32 beats I16, which beats U16, then 44100 Hz support wins, then
    // the higher maximum rate. For example, stereo U16 beats mono F32.
    return std::make_tuple(config.channels == 2, config.channels == 1, config.channels,
        config.format == SampleFormat::F32, config.format == SampleFormat::I16, config.format == SampleFormat::U16,
        config.min_rate <= 44100 && 44100 <= config.max_rate, config.max_rate);
}

}

std::string_view short_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    }
    return "?";
}

std::optional<InputConfig> best_input_config(std::span<InputConfig const> configs) {
    std::optional<InputConfig> best;
    for (auto const& config : configs)
        if (!best || rank(config) > rank(*best)) best = config;
    return best;
}

std::uint32_t chosen_rate(InputConfig const& config) {
    // The rate is 44100 when the range includes it, and the maximum otherwise: a device offering
    // 8000 to 16000 runs at 16000.
    if (config.min_rate <= 44100 && 44100 <= config.max_rate) return 44100;
    return config.max_rate;
}

Result<InputConfig> adopt_input_config(RecorderState& state, std::string const& device_name,
    std::span<InputConfig const> configs) {
    auto best = best_input_config(configs);
    if (!best) return Error { "入力デバイスに使える入力設定がありません" };
    std::uint32_t const rate = chosen_rate(*best);
    {
        // A device opened again may run at another rate: the samples of a running recording
        // are dropped rather than read at the wrong one.
        std::lock_guard lock(state.samples_mutex);
        // The rate is swapped and compared while the samples lock is held, so no buffer can be
        // appended between the rate change and the clear.
        if (state.sample_rate.exchange(rate) != rate) state.samples.clear();
    }
    bool is_first;
    {
        std::lock_guard lock(state.device_name_mutex);
        state.device_name = device_name;
        // has_announced_device flips only once, so only the first adoption is logged and recorded.
        // Later reopens stay silent.
        is_first = !std::exchange(state.has_announced_device, true);
    }
    if (is_first) {
        storage::record_event(fmt::format("audio: device={} rate={}Hz ch={}", device_name, rate, best->channels));
        log::info("[audio] device={} rate={}Hz ch={} fmt={}（常時オープン）", device_name, rate, best->channels,
            short_name(best->format));
    }
    // The rate and device name are already stored and announced by this point, so an unsupported
    // format still leaves them set.
    switch (best->format) {
    case SampleFormat::F32:
    case SampleFormat::I16:
    case SampleFormat::U16: break;
    default: return Error { fmt::format("未対応のサンプル形式: {}", short_name(best->format)) };
    }
    return *best;
}

}
