// How the process ends: a quick exit, and in builds with AddressSanitizer the leak check that
// the quick exit would skip.
#include "lib/startup_internal.h"

#include "shell/shell.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define NOLU_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NOLU_LEAK_CHECK 1
#endif
#endif

#ifdef NOLU_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace nolu::app {

void end_process(int code) {
    std::fflush(nullptr);
#ifdef NOLU_LEAK_CHECK
    // LeakSanitizer checks in an atexit handler, which _exit skips. With leaks it reports them
    // and ends the process with its own exit code.
    __lsan_do_leak_check();
#endif
    // Detached workers run until the end; a quick exit keeps static destructors away from them.
    ::_exit(code);
}

void install_leak_check_stop() {
#ifdef NOLU_LEAK_CHECK
    // Tests stop the program with SIGTERM, which would end it before the leak check. Here it ends
    // the loop as "quit" does; a second SIGTERM finds the default action again.
    g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
        shell::request_exit(0);
        return G_SOURCE_REMOVE;
    }, nullptr);
#endif
}

}
