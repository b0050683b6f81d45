#include "injection_guard.h"

#include "inject.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>

namespace nolu::inject {
namespace {

using Clock = std::chrono::steady_clock;

// Until when (steady-clock nanoseconds) key events count as our own.
std::atomic<std::int64_t> g_synthetic_until { 0 };

std::int64_t now_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// An announced key event that the hook has not reported yet. One the hook never reports (no
// listener) is dropped after OWN_KEY_EVENT_LIFETIME, so it cannot swallow a later real one.
struct OwnKeyEvent {
    unsigned x_code;
    bool press;
    Clock::time_point sent;
};
constexpr std::chrono::seconds OWN_KEY_EVENT_LIFETIME { 10 };

struct OwnKeyEvents {
    std::mutex mutex;
    std::deque<OwnKeyEvent> pending;  // in the order sent

    void drop_stale(Clock::time_point now) {
        while (!pending.empty() && now - pending.front().sent > OWN_KEY_EVENT_LIFETIME) pending.pop_front();
    }
};

OwnKeyEvents& own_key_events() {
    static auto* instance = new OwnKeyEvents;  // never destroyed: the hook may run at exit
    return *instance;
}

std::mutex& injection_mutex() {
    static std::mutex mutex;
    return mutex;
}

}

std::unique_lock<std::mutex> lock_injection() { return std::unique_lock(injection_mutex()); }

SyntheticKeys::SyntheticKeys() { g_synthetic_until = std::numeric_limits<std::int64_t>::max(); }

SyntheticKeys::~SyntheticKeys() {
    g_synthetic_until = now_nanoseconds() + std::chrono::duration_cast<std::chrono::nanoseconds>(INJECT_GRACE).count();
}

void expect_own_key_event(unsigned x_code, bool press) {
    auto& own = own_key_events();
    auto const now = Clock::now();
    std::lock_guard lock(own.mutex);
    own.drop_stale(now);
    own.pending.push_back({ x_code, press, now });
}

// The hook reports a key's events in the order the server made them: the first one pending
// for the key is the next of ours to come, and an event of the other kind is the user's.
bool take_own_key_event(unsigned x_code, bool press) {
    auto& own = own_key_events();
    std::lock_guard lock(own.mutex);
    own.drop_stale(Clock::now());
    auto const first = std::find_if(own.pending.begin(), own.pending.end(),
        [&](OwnKeyEvent const& event) { return event.x_code == x_code; });
    if (first == own.pending.end() || first->press != press) return false;
    own.pending.erase(first);
    return true;
}

bool is_injecting() { return now_nanoseconds() < g_synthetic_until.load(); }

}
