/*
 * Starts detached pthreads. spawn_detached moves the name and body into a heap block, and
 * thread_main takes that block back in a unique_ptr, names the thread and runs the body, logging
 * any exception. Names are cut to 15 bytes on a UTF-8 boundary.
 */
#include "thread.h"

#include "log.h"

#include <cstring>
#include <exception>
#include <memory>
#include <pthread.h>
#include <signal.h>

namespace nolu {
namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    set_current_thread_name(start->name);
    try {
        start->body();
    } catch (std::exception const& e) {
        log::warn("[{}] スレッドが例外で終了: {}", start->name, e.what());
    } catch (...) {
        log::warn("[{}] スレッドが例外で終了", start->name);
    }
    return nullptr;
}

}

std::string kernel_thread_name(std::string_view name) {
    std::size_t end = name.size() < 15 ? name.size() : 15;
    while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name) {
    pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
}

Result<void> spawn_detached(std::string name, std::function<void()> body, ThreadOptions options) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return Error { std::strerror(rc) };
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (options.stack_size != 0) pthread_attr_setstacksize(&attr, options.stack_size);
    auto start = std::make_unique<ThreadStart>(ThreadStart { std::move(name), std::move(body) });
    pthread_t thread;
    int const rc = pthread_create(&thread, &attr, thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return Error { std::strerror(rc) };
    // Ownership passes to the new thread only after it was created; on failure the unique_ptr
    // still frees the block.
    start.release();
    return {};
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}
