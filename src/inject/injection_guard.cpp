#include "injection_guard.h"

#include "inject.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace nolu::inject {
namespace {

using Clock = std::chrono::steady_clock;

// Until when (steady-clock nanoseconds) key events count as our own.
std::atomic<std::int64_t> g_synthetic_until { 0 };

std::int64_t now_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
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

bool is_injecting() { return now_nanoseconds() < g_synthetic_until.load(); }

}
