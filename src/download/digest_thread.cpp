// SHA-256 beside the download: the receiving thread hands chunks over, a worker hashes them.
#include "internal.h"

#include "core/log.h"
#include "core/thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace nolu::download::detail {

namespace {

constexpr std::size_t MAX_WAITING_BYTES = 8u << 20;
// Chunks are joined into pieces of this size, and the worker wakes once per piece.
constexpr std::size_t PIECE_BYTES = 1u << 20;

}

struct DigestThread::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> waiting;   // the worker owns a piece once it has popped it
    // A piece is ready when a later one has begun, when it is full, or at the end.
    bool has_ready_piece() const {
        return waiting.size() > 1 || (!waiting.empty() && (waiting.front().size() >= PIECE_BYTES || closed));
    }
    std::size_t waiting_bytes = 0;
    bool closed = false;
    Sha256 digest;
    std::thread worker;

    void work() {
        set_current_thread_name("nolu-sha256");
        for (;;) {
            std::string piece;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return has_ready_piece() || closed; });
                if (!has_ready_piece()) return;
                piece = std::move(waiting.front());
                waiting.pop_front();
            }
            digest.update(piece);
            {
                std::lock_guard lock(mutex);
                waiting_bytes -= piece.size();
            }
            changed.notify_all();
        }
    }

    void close() {
        if (!worker.joinable()) return;
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        changed.notify_all();
        worker.join();
    }
};

DigestThread::DigestThread() : m_state(std::make_unique<State>()) {
    try {
        m_state->worker = std::thread([state = m_state.get()] { state->work(); });
    } catch (std::system_error const& e) {
        log::warn("[download] ハッシュ計算のスレッドを起動できません: {}", e.what());
    }
}

DigestThread::~DigestThread() { m_state->close(); }

void DigestThread::update(std::string_view bytes) {
    if (!m_state->worker.joinable()) {
        m_state->digest.update(bytes);
        return;
    }
    bool piece_full = false;
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->waiting_bytes < MAX_WAITING_BYTES; });
        auto& waiting = m_state->waiting;
        if (waiting.empty() || waiting.back().size() >= PIECE_BYTES) {
            waiting.emplace_back();
            waiting.back().reserve(PIECE_BYTES + bytes.size());
        }
        waiting.back().append(bytes);
        m_state->waiting_bytes += bytes.size();
        piece_full = waiting.back().size() >= PIECE_BYTES;
    }
    if (piece_full) m_state->changed.notify_all();
}

std::string DigestThread::hex() {
    m_state->close();
    return m_state->digest.hex();
}

}
