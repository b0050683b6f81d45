// Turns that keep the dictations in the order of their stops: each one types, keeps its
// text and stores its row only after every earlier one has done so or stopped early.
#include "hotkey/hotkey.h"

#include <set>
#include <utility>

namespace nolu::hotkey {

struct TurnQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t taken = 0;            // the next turn's number
    std::uint64_t oldest_running = 0;   // every turn below it has ended
    std::set<std::uint64_t> ended_out_of_order;
};

DictationOrder::DictationOrder() : m_queue(std::make_shared<TurnQueue>()) {}

Turn DictationOrder::take() {
    std::lock_guard lock(m_queue->mutex);
    return Turn(m_queue, m_queue->taken++);
}

Turn::Turn(Turn&& other) noexcept
    : m_queue(std::exchange(other.m_queue, nullptr)), m_number(other.m_number) {}

Turn& Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        end();
        m_queue = std::exchange(other.m_queue, nullptr);
        m_number = other.m_number;
    }
    return *this;
}

Turn::~Turn() { end(); }

void Turn::wait() const {
    if (!m_queue) return;
    std::unique_lock lock(m_queue->mutex);
    m_queue->changed.wait(lock, [&] { return m_queue->oldest_running == m_number; });
}

void Turn::end() {
    auto const queue = std::exchange(m_queue, nullptr);
    if (!queue) return;
    {
        std::lock_guard lock(queue->mutex);
        if (m_number != queue->oldest_running) {
            queue->ended_out_of_order.insert(m_number);
            return;
        }
        ++queue->oldest_running;
        while (queue->ended_out_of_order.erase(queue->oldest_running) > 0) ++queue->oldest_running;
    }
    queue->changed.notify_all();
}

}
