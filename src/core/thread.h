#pragma once
// Named threads. Linux keeps 15 bytes of a thread name; log lines keep the full name.
#include "result.h"

#include <functional>
#include <string>
#include <string_view>

namespace nolu {

// Names the calling thread, cut to 15 bytes on a UTF-8 boundary.
void set_current_thread_name(std::string_view name);
// The name cut as set_current_thread_name cuts it.
std::string kernel_thread_name(std::string_view name);

struct ThreadOptions {
    std::size_t stack_size = 0;  // 0: the system default
};

// Starts a detached thread that names itself and runs `body`; an exception that leaves
// `body` is caught and logged. The error text is the system's, when the thread can't start.
Result<void> spawn_detached(std::string name, std::function<void()> body, ThreadOptions options = {});

// Ignores SIGPIPE so a child that exits early gives an error text instead of killing us.
void ignore_sigpipe();

}
