#pragma once
// Internal to the storage module: the mutex of one history connection.
#include "core/result.h"

#include <mutex>
#include <system_error>
#include <type_traits>

namespace nolu::storage {

inline constexpr char const* HISTORY_LOCK_FAILED = "履歴DBロック失敗";

// std::mutex cannot be poisoned, so this lock remembers an exception that left a locked
// section (bad_alloc while rows are copied, say): the connection's state is then unknown,
// and every later use fails instead of working on it.
class HistoryLock {
public:
    // Runs `body` (returning a Result) with the lock held.
    template <typename Body> auto with_lock(Body&& body) -> std::invoke_result_t<Body&> {
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        try {
            lock.lock();
        } catch (std::system_error const&) {
            return Error { HISTORY_LOCK_FAILED };
        }
        if (m_poisoned) return Error { HISTORY_LOCK_FAILED };
        try {
            return body();
        } catch (...) {
            m_poisoned = true;
            return Error { HISTORY_LOCK_FAILED };
        }
    }

private:
    std::mutex m_mutex;
    bool m_poisoned = false;
};

}
