// The recording file: resampling, 16-bit conversion and the WAV writer.
#include "recorder.h"

#include "core/env.h"
#include "core/file_write.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolu::audio {
namespace {

namespace fs = std::filesystem;

// Two dictations may overlap; the file has one fixed path.
std::mutex& wav_lock() {
    // A function-local static, so the mutex exists on first use and lives for the whole process;
    // SavedWav holds its lock past stop_and_save's return.
    static std::mutex lock;
    return lock;
}

// Little-endian whatever the host, as the WAV format requires: 0x1234 is stored as 0x34 then 0x12.
void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string system_error(int code) { return std::strerror(code); }

std::string_view as_bytes(std::uint8_t const* data, std::size_t size) {
    return { reinterpret_cast<char const*>(data), size };
}

// Loops until every byte is written at the given offset, retrying on EINTR and advancing past each
// partial write.
Result<void> pwrite_all(int fd, void const* data, std::size_t size, off_t offset) {
    auto const* bytes = static_cast<std::uint8_t const*>(data);
    while (size > 0) {
        ssize_t const written = ::pwrite(fd, bytes, size, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return Error { system_error(errno) };
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return {};
}

// The fixed name sits in a shared temporary folder: follow no link, take over no one
// else's file, and never block on a FIFO someone put there.
Result<UniqueFd> open_for_writing(fs::path const& path) {
    // No O_TRUNC: the owner and type checks come before any bytes of an existing file change, and
    // write_samples cuts the file to length with ftruncate at the end. O_NONBLOCK keeps the open
    // itself from waiting on a FIFO.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    std::string const shown = utf8::decode_lossy(path.string());
    if (!fd) {
        if (errno == ELOOP) return Error { "シンボリックリンクには書き込みません: " + shown };
        return Error { system_error(errno) + ": " + shown };
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Error { system_error(errno) + ": " + shown };
    if (!S_ISREG(status.st_mode)) return Error { "通常のファイルではありません: " + shown };
    if (status.st_uid != ::geteuid()) return Error { "他のユーザーのファイルです: " + shown };
    // fchmod runs only when the permission bits differ, so a file already at 0600 costs no extra
    // call.
    if ((status.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        return Error { system_error(errno) + ": " + shown };
    // Blocking mode is restored once the checks pass, so the writes that follow wait instead of
    // failing with EAGAIN.
    int const flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Linear interpolation between the two inputs around output i, all in 32-bit float.
class Resampler {
public:
    // A rate of 0, a rate already 16 kHz or empty input passes the samples through unchanged.
    // Otherwise the count is truncated: 48000 samples at 48 kHz give a ratio of 1/3 and 16000
    // outputs.
    Resampler(std::span<float const> input, std::uint32_t rate)
        : m_input(input), m_identity(rate == WAV_RATE || rate == 0 || input.empty()),
          m_ratio(static_cast<float>(WAV_RATE) / static_cast<float>(m_identity ? WAV_RATE : rate)),
          m_count(m_identity ? input.size() : static_cast<std::size_t>(static_cast<float>(input.size()) * m_ratio)) {}
    std::size_t count() const { return m_count; }
    float operator[](std::size_t i) const {
        if (m_identity) return m_input[i];
        std::size_t const last = m_input.size() - 1;
        // Output i reads input position i / ratio: at 48 kHz output 1 reads input 3, and a
        // fractional position blends inputs k and k+1. Both indexes are clamped to the last input,
        // so the final outputs never read past the end.
        float const position = static_cast<float>(i) / m_ratio;
        auto const k = static_cast<std::size_t>(position);
        float const a = m_input[std::min(k, last)];
        float const b = m_input[std::min(k + 1, last)];
        return a + (b - a) * (position - static_cast<float>(k));
    }

private:
    std::span<float const> m_input;
    bool m_identity;
    float m_ratio;
    std::size_t m_count;
};

// Header with sizes 0, the samples, then the sizes; the file ends where the data ends.
Result<void> write_samples(fs::path const& path, Resampler const& samples) {
    auto fd = open_for_writing(path);
    if (!fd) return fd.error();
    // Written with sizes 0 so that a file left unfinished by a failed write still holds a header.
    auto const header = wav_header(0);
    if (auto written = write_all(fd->get(), as_bytes(header.data(), header.size())); !written) return written;

    // 65536 bytes hold 32768 samples: 40000 samples go out as 32768 and then 7232.
    std::uint8_t chunk[65536];
    std::size_t const per_chunk = sizeof chunk / 2;
    for (std::size_t start = 0; start < samples.count(); start += per_chunk) {
        std::size_t const count = std::min(per_chunk, samples.count() - start);
        for (std::size_t i = 0; i < count; ++i)
            put_u16(&chunk[2 * i], static_cast<std::uint16_t>(to_pcm16(samples[start + i])));
        if (auto written = write_all(fd->get(), as_bytes(chunk, count * 2)); !written) return written;
    }

    auto const data_bytes = static_cast<std::uint32_t>(samples.count() * 2);
    // The file was not truncated on open, so anything past the new data from an older, longer
    // recording is cut off here.
    if (::ftruncate(fd->get(), static_cast<off_t>(44 + std::size_t { data_bytes })) != 0)
        return Error { system_error(errno) };
    std::uint8_t size[4];
    // The RIFF size at offset 4 counts the 36 header bytes after it plus the data; the data size
    // sits at offset 40.
    put_u32(size, 36 + data_bytes);
    if (auto written = pwrite_all(fd->get(), size, 4, 4); !written) return written;
    put_u32(size, data_bytes);
    if (auto written = pwrite_all(fd->get(), size, 4, 40); !written) return written;
    // release hands the descriptor over so UniqueFd does not close it again, and a failing close
    // is reported as a failed save.
    if (::close(fd->release()) != 0) return Error { system_error(errno) };
    return {};
}

}

// The input vector is taken by value and viewed by the Resampler; the result is a separate vector
// of count() samples.
std::vector<float> resample_to_16k(std::vector<float> samples, std::uint32_t rate) {
    Resampler const resampler(samples, rate);
    std::vector<float> output(resampler.count());
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = resampler[i];
    return output;
}

std::int16_t to_pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    // Scaled by 32767 and truncated toward zero: 0.5 gives 16383 and -1.0 gives -32767, never
    // -32768.
    return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

// Mono, 16-bit PCM: at 16000 Hz the byte rate at offset 28 is 32000 and the block align at 32 is 2
// bytes per frame.
std::array<std::uint8_t, 44> wav_header(std::uint32_t data_bytes, std::uint32_t rate) {
    std::array<std::uint8_t, 44> header {};
    std::memcpy(&header[0], "RIFF", 4);
    put_u32(&header[4], 36 + data_bytes);
    std::memcpy(&header[8], "WAVE", 4);
    std::memcpy(&header[12], "fmt ", 4);
    put_u32(&header[16], 16);
    put_u16(&header[20], 1);
    put_u16(&header[22], 1);
    put_u32(&header[24], rate);
    put_u32(&header[28], rate * 2);
    put_u16(&header[32], 2);
    put_u16(&header[34], 16);
    std::memcpy(&header[36], "data", 4);
    put_u32(&header[40], data_bytes);
    return header;
}

namespace {

// stat follows links; the folder must be this user's with no group or other permission bits at
// all.
bool is_private_dir_of_user(fs::path const& dir) {
    struct stat status {};
    return ::stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()
        && (status.st_mode & 077) == 0;
}

Result<fs::path> owner_only_dir(fs::path const& dir) {
    std::string const shown = utf8::decode_lossy(dir.string());
    // EEXIST is accepted here, and the checks below decide whether the existing entry may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error { system_error(errno) + ": " + shown };
    // Anyone may have made it first: only a real folder of this user is used, never through a link.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) return Error { "フォルダではありません: " + shown };
        return Error { system_error(errno) + ": " + shown };
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Error { system_error(errno) + ": " + shown };
    if (status.st_uid != ::geteuid()) return Error { "他のユーザーのフォルダです: " + shown };
    // Group or other bits on a folder of this user are removed rather than refused.
    if ((status.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return Error { system_error(errno) + ": " + shown };
    return dir;
}

Result<fs::path> recording_dir() {
    // A non-empty TMPDIR is used as given, without the ownership checks applied to the other two
    // choices.
    if (auto tmpdir = env::text("TMPDIR"); tmpdir && !tmpdir->empty()) return fs::path(*tmpdir);
    // /tmp itself is shared by every user, and the first one's file would shut out the rest.
    if (auto runtime = env::text("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()
        && is_private_dir_of_user(*runtime))
        return fs::path(*runtime);
    return owner_only_dir(fs::path(env::temp_dir()) / ("nolu-" + std::to_string(::geteuid())));
}

}

Result<fs::path> wav_path() {
    auto dir = recording_dir();
    if (!dir) return dir.error();
    fs::path path = *dir / "nolu_last.wav";
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    // When the absolute form cannot be made, the path is returned as built, still relative.
    return error ? path : absolute;
}

Result<void> write_wav(fs::path const& path, std::span<float const> samples) {
    return write_samples(path, Resampler(samples, WAV_RATE));
}

SavedRecording stop_and_save(RecorderState& state) {
    std::vector<float> taken;
    std::uint32_t rate;
    {
        // The rate changes only under this lock, with the samples dropped.
        std::lock_guard lock(state.samples_mutex);
        taken.swap(state.samples);
        // Reading the rate under the same lock pairs it with the samples taken, so they are
        // resampled at the rate they were captured at.
        rate = state.sample_rate.load();
    }
    // At 48 kHz that is 48000 / 7 = 6857 samples; below it the result has neither file nor
    // failure.
    if (taken.size() < min_recording_samples(rate)) return {};

    // Taken before the path is chosen, so a second save blocks here until the caller of the first
    // drops its SavedWav. On a failure, saved is destroyed on return and the lock is released with
    // it.
    SavedWav saved { {}, std::unique_lock(wav_lock()) };
    auto written = [&]() -> Result<void> {
        auto path = wav_path();
        if (!path) return path.error();
        saved.path = std::move(*path);
        return write_samples(saved.path, Resampler(taken, rate));
    }();
    if (!written) {
        log::warn("[audio] WAV書き出し失敗: {}", written.error().message);
        // The user's words are lost: the caller shows why.
        return { std::nullopt, "録音の保存に失敗: " + written.error().message };
    }
    return { std::move(saved), std::nullopt };
}

}
