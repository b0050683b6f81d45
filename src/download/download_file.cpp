// The one download routine: the answer streamed into the ".part" file and hashed on the way,
// progress at each whole percent, the digest logged, the file renamed into place.
#include "download.h"
#include "internal.h"

#include "core/http.h"
#include "storage/event_log.h"

#include <fmt/format.h>

#include <optional>
#include <fcntl.h>
#include <unistd.h>

namespace nolu::download {

namespace fs = std::filesystem;
using namespace detail;

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

// The engine archive lies in a shared temporary folder and is the user's alone; a model
// file is an ordinary file of the data directory.
unsigned partial_mode(DownloadJob const& job) { return job.kind == "engine-cpu" ? 0600 : 0666; }

// What the HTTP callbacks fill while the body arrives.
class BodyWriter {
public:
    BodyWriter(DownloadJob const& job, AppHandle& app) : m_job(job), m_app(app), m_partial(partial_path(job.dest)) {}

    bool started() const { return m_started; }
    std::optional<Error> const& error() const { return m_error; }
    fs::path const& partial() const { return m_partial; }

    // The answer's head: status check, then the folder and the partial file.
    bool start(long status, std::uint64_t total) {
        m_started = true;
        if (!is_success(status)) {
            m_error = Error { fmt::format("ダウンロードに失敗しました（{} {}）", status, http::reason_phrase(status)) };
            return false;
        }
        m_total = total;
        std::error_code error;
        fs::create_directories(m_partial.parent_path(), error);
        if (error) {
            m_error = Error { "保存先を作れません: " + error.message() };
            return false;
        }
        auto fd = open_owned_for_writing(m_partial, partial_mode(m_job));
        if (!fd) {
            m_error = Error { "ファイルを作れません: " + fd.error().message };
            return false;
        }
        m_fd = std::move(fd).value();
        return true;
    }

    bool write(std::string_view chunk) {
        if (auto written = write_all(m_fd.get(), chunk); !written) {
            m_error = Error { "書き込み失敗: " + written.error().message };
            return false;
        }
        m_digest.update(chunk);
        if (m_head.size() < m_job.magic.size())
            m_head.append(chunk.substr(0, m_job.magic.size() - m_head.size()));
        start_writeback(chunk.size());
        m_received += chunk.size();
        std::uint8_t const percent = progress_percent(m_received, m_total);
        if (percent != m_last_percent) {
            m_last_percent = percent;
            announce(percent);
        }
        return true;
    }

    // The end of the body: the bytes made durable before the file takes its final name.
    Result<std::string> finish() {
        if (::fsync(m_fd.get()) != 0) return Error { "書き込み失敗: " + system_error(errno) };
        if (::close(m_fd.release()) != 0) return Error { "書き込み失敗: " + system_error(errno) };
        return m_digest.hex();
    }

    // Whether the body is all the file should be: as long as announced, and of the right kind.
    Result<void> check_whole() const {
        if (m_total > 0 && m_received != m_total)
            return Error { fmt::format("ダウンロードが途中で終わりました: {} バイトのうち {} バイトを受信", m_total, m_received) };
        if (m_head != m_job.magic)
            return Error { "ダウンロードしたファイルはモデルではありません: GGML モデルの形式ではありません"
                           "（ネットワークのログイン画面やプロキシのエラーページを受け取った可能性があります）" };
        return {};
    }

private:
    // Starts writing each 8 MiB to disk as it is done, so the final fsync has little left.
    void start_writeback(std::size_t written) {
        m_unflushed += written;
        if (m_unflushed < (8u << 20)) return;
        auto const from = static_cast<off64_t>(m_received + written - m_unflushed);
        ::sync_file_range(m_fd.get(), from, static_cast<off64_t>(m_unflushed), SYNC_FILE_RANGE_WRITE);
        m_unflushed = 0;
    }

    void announce(std::uint8_t percent) {
        try {
            m_app.emit("download-progress",
                progress_json(DownloadProgress { m_job.kind, m_job.label, m_received, m_total, percent }));
        } catch (...) {
            // A window that cannot be told does not stop the download.
        }
    }

    DownloadJob const& m_job;
    AppHandle& m_app;
    fs::path m_partial;
    bool m_started = false;
    std::optional<Error> m_error;
    UniqueFd m_fd;
    DigestThread m_digest;
    std::string m_head;  // the body's first bytes, as many as job.magic has
    std::uint64_t m_unflushed = 0;
    std::uint64_t m_total = 0;
    std::uint64_t m_received = 0;
    std::uint8_t m_last_percent = 255;
};

// Runs the exchange; the writer holds the file when this succeeds.
Result<void> receive(DownloadJob const& job, BodyWriter& writer, std::chrono::milliseconds stall_limit) {
    // No limit on the whole: a large model on a slow line takes as long as it takes. A server
    // that stops sending would hold the download, and its destination, for ever.
    auto client = http::Client::create(http::ClientOptions {
        .user_agent = USER_AGENT,
        .timeout = std::chrono::milliseconds(0),
        .max_body_bytes = 0,
        .redirects = http::Redirects::Follow,
        .receive_buffer_bytes = 512u << 10,   // fewer reads and writes for bodies of gigabytes
        .stall_timeout = stall_limit,
    });
    if (!client) return Error { "HTTPクライアントを作れません: " + client.error().message };

    http::Request request;
    request.url = job.url;
    request.on_head = [&](long status, std::uint64_t total) { return writer.start(status, total); };
    request.on_body = [&](std::string_view chunk) { return writer.write(chunk); };
    auto const outcome = client->send(request);

    if (writer.error()) return *writer.error();
    if (outcome.failure) {
        auto const& failure = *outcome.failure;
        if (!failure.status) return Error { "接続できません: " + failure.text };
        // The head had come: a 2xx answer that broke off keeps what was received.
        if (!writer.started() && !writer.start(*failure.status, 0)) return *writer.error();
        return Error { "受信中にエラー: " + failure.text };
    }
    // An empty body never reaches the writer.
    if (!writer.started() && !writer.start(outcome.reply->status, 0)) return *writer.error();
    return {};
}

}

Result<std::string> download_file(DownloadJob const& job, AppHandle& app, std::chrono::milliseconds stall_limit) {
    BodyWriter writer(job, app);
    if (auto received = receive(job, writer, stall_limit); !received) return received.error();
    auto digest = writer.finish();
    if (!digest) return digest.error();
    if (auto whole = writer.check_whole(); !whole) return whole.error();
    storage::record_event(fmt::format("download: {} sha256={}", job.label, *digest));

    std::error_code error;
    fs::rename(writer.partial(), job.dest, error);
    if (error) return Error { "保存に失敗: " + error.message() };
    sync_folder(job.dest.parent_path());
    return digest;
}

}
