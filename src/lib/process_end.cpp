// How the process ends: a quick exit, and in builds with AddressSanitizer the leak check that
// the quick exit would skip. Every way out ends the children's process groups first.
#include "lib/startup_internal.h"

#include "core/process.h"
#include "shell/shell.h"

#include <X11/Xlib.h>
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

namespace {

XIOErrorHandler g_display_lost = nullptr;

// A child's group (a wrapper script's engine) would outlive a lost display otherwise: the
// toolkit's own handler ends the process at once.
int on_display_lost(Display* display) {
    process::end_all_groups();
    if (g_display_lost) g_display_lost(display);
    ::_exit(1);
}

void on_stop_signal(int number) {
    process::end_all_groups();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

}

void end_process(int code) {
    process::end_all_groups();
    std::fflush(nullptr);
#ifdef NOLU_LEAK_CHECK
    // LeakSanitizer checks in an atexit handler, which _exit skips. With leaks it reports them
    // and ends the process with its own exit code.
    __lsan_do_leak_check();
#endif
    // Detached workers run until the end; a quick exit keeps static destructors away from them.
    ::_exit(code);
}

void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGHUP, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);  // builds with the leak check take it over below
}

void watch_display_loss() {
    XIOErrorHandler const previous = XSetIOErrorHandler(on_display_lost);
    if (previous != on_display_lost) g_display_lost = previous;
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
