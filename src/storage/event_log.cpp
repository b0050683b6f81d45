#include "storage/event_log.h"

#include <array>
#include <exception>
#include <mutex>

namespace nolu::storage {
namespace {

// A fixed ring, so appends never allocate while the lock is held.
class EventRing {
public:
    void append(std::string&& line) {
        std::lock_guard lock(m_mutex);
        if (m_poisoned) return;
        // Moving into an existing slot is noexcept: nothing here can leave the section by an
        // exception, so an append never poisons the log.
        m_lines[(m_first + m_count) % RECENT_EVENT_CAPACITY] = std::move(line);
        if (m_count < RECENT_EVENT_CAPACITY) ++m_count;
        else m_first = (m_first + 1) % RECENT_EVENT_CAPACITY;
    }

    std::vector<std::string> copy() {
        try {
            return copy_locked();
        } catch (std::exception const&) {
            return {};
        }
    }

private:
    // Marks the log poisoned when an exception leaves the locked section, the way a
    // thread that failed while holding the lock would leave it.
    struct PoisonOnUnwind {
        bool& poisoned;
        int const exceptions = std::uncaught_exceptions();
        ~PoisonOnUnwind() {
            if (std::uncaught_exceptions() > exceptions) poisoned = true;
        }
    };

    std::vector<std::string> copy_locked() {
        std::vector<std::string> lines;
        lines.reserve(RECENT_EVENT_CAPACITY);
        std::lock_guard lock(m_mutex);
        if (m_poisoned) return {};
        PoisonOnUnwind guard { m_poisoned };
        for (std::size_t i = 0; i < m_count; ++i) lines.push_back(m_lines[(m_first + i) % RECENT_EVENT_CAPACITY]);
        return lines;
    }

    std::mutex m_mutex;
    bool m_poisoned = false;
    std::array<std::string, RECENT_EVENT_CAPACITY> m_lines;
    std::size_t m_first = 0;
    std::size_t m_count = 0;
};

EventRing& ring() {
    static EventRing log;  // made on first use, from any thread
    return log;
}

}

void record_event(std::string&& line) { ring().append(std::move(line)); }
void record_event(std::string_view line) { ring().append(std::string(line)); }
void record_event(char const* line) { ring().append(std::string(line)); }

std::vector<std::string> recent_events() { return ring().copy(); }

}
