#pragma once
// The process-wide injection lock and the "synthetic keys in flight" mark, inside the
// inject module only.
#include <mutex>

namespace nolu::inject {

// Held for a whole injection: set clipboard, paste, restore.
std::unique_lock<std::mutex> lock_injection();

// Marks synthetic key events as in flight from construction until INJECT_GRACE after
// destruction. Only made while the injection lock is held, so marks never overlap.
class SyntheticKeys {
public:
    SyntheticKeys();
    ~SyntheticKeys();
    SyntheticKeys(SyntheticKeys const&) = delete;
    SyntheticKeys& operator=(SyntheticKeys const&) = delete;
};

}
