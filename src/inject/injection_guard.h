#pragma once
// The process-wide injection lock and the "synthetic keys in flight" mark, inside the
// inject module only.
#include <mutex>

namespace nolu::inject {

// Held for a whole injection (set clipboard, paste) and for a restore.
std::unique_lock<std::mutex> lock_injection();

// Marks synthetic key events as in flight from construction until INJECT_GRACE after
// destruction. Only made while the injection lock is held, so marks never overlap.
// Announces a key event that the injection is about to send for a key the user holds (its
// lift or its press again), for take_own_key_event.
void expect_own_key_event(unsigned x_code, bool press);

class SyntheticKeys {
public:
    SyntheticKeys();
    ~SyntheticKeys();
    SyntheticKeys(SyntheticKeys const&) = delete;
    SyntheticKeys& operator=(SyntheticKeys const&) = delete;
};

}
