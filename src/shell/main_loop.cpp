// The main loop, its task FIFO and the start of the shell.
#include "internal.h"

#include "core/log.h"
#include "core/thread.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace nolu::shell {
namespace {

// One FIFO for every task that must run on the main thread. Posting takes the lock only to
// append; the main thread swaps the whole queue out and runs it outside the lock. A deferred
// task takes its place in the FIFO like any other but wakes nobody: it runs with the next
// task posted, or once its wait is up.
class TaskQueue {
public:
    void post(std::function<void()> task) {
        std::lock_guard lock(m_mutex);
        if (m_ended) return;
        m_tasks.push_back(std::move(task));
        schedule_locked();
    }
    void post_deferred(std::function<void()> task, std::chrono::milliseconds wait) {
        std::lock_guard lock(m_mutex);
        if (m_ended) return;
        m_tasks.push_back(std::move(task));
        if (!m_started || m_scheduled || m_wait_armed) return;
        m_wait_armed = true;
        auto const milliseconds = static_cast<guint>(std::clamp<std::int64_t>(wait.count(), 0, G_MAXUINT));
        g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, &TaskQueue::wait_over, this, nullptr);
    }
    void start() {
        std::lock_guard lock(m_mutex);
        m_started = true;
        schedule_locked();
    }
    void stop() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
            dropped.swap(m_tasks);
        }
    }

private:
    void schedule_locked() {
        if (!m_started || m_ended || m_scheduled || m_tasks.empty()) return;
        m_scheduled = true;
        // g_idle_add_full is thread-safe and wakes the default main context.
        g_idle_add_full(G_PRIORITY_DEFAULT, &TaskQueue::drain, this, nullptr);
    }
    static gboolean wait_over(gpointer self) {
        auto& queue = *static_cast<TaskQueue*>(self);
        std::lock_guard lock(queue.m_mutex);
        queue.m_wait_armed = false;
        queue.schedule_locked();
        return G_SOURCE_REMOVE;
    }
    static gboolean drain(gpointer self) {
        auto& queue = *static_cast<TaskQueue*>(self);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(queue.m_mutex);
            batch.swap(queue.m_tasks);
            queue.m_scheduled = false;
        }
        for (auto& task : batch) {
            try {
                task();
            } catch (std::exception const& e) {
                log::warn("[shell] タスクが例外で終了: {}", e.what());
            } catch (...) {
                log::warn("[shell] タスクが例外で終了");
            }
        }
        // What the tasks left waiting for the page goes out in one call per window.
        flush_all_held_events();
        return G_SOURCE_REMOVE;
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_started = false;
    bool m_scheduled = false;
    bool m_wait_armed = false;
    bool m_ended = false;
};

TaskQueue& task_queue() {
    static TaskQueue queue;
    return queue;
}

std::atomic<int> g_exit_code { 0 };

gboolean quit_loop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

GdkPixbuf* pixbuf_of(Icon const& icon) {
    if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}

ShellState& state() {
    static ShellState shell_state;
    return shell_state;
}

void start_task_queue() { task_queue().start(); }
void stop_task_queue() { task_queue().stop(); }

void post_to_main(std::function<void()> task) { task_queue().post(std::move(task)); }

void post_to_main_deferred(std::function<void()> task, std::chrono::milliseconds wait) {
    task_queue().post_deferred(std::move(task), wait);
}

bool is_main_thread() { return state().main_thread.load() == std::this_thread::get_id(); }

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto* owned = new std::function<void()>(std::move(task));
    auto const milliseconds = static_cast<guint>(std::clamp<std::int64_t>(delay.count(), 0, G_MAXUINT));
    // g_timeout_add_full is thread-safe; the task itself goes through the FIFO like any other.
    g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, [](gpointer data) -> gboolean {
        post_to_main(std::move(*static_cast<std::function<void()>*>(data)));
        return G_SOURCE_REMOVE;
    }, owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool is_screen_composited() {
    if (!is_main_thread()) return false;
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_screen_is_composited(screen);
}

void request_exit(int code) {
    g_exit_code = code;
    g_idle_add_full(G_PRIORITY_DEFAULT, quit_loop, nullptr, nullptr);
}

Result<void> spawn_task(std::function<void()> body) { return spawn_detached("nolu-task", std::move(body)); }

std::optional<Icon> default_window_icon() { return state().config.default_icon; }

void prepare_web_environment() {
    // The pages' heaps are a few megabytes. A marker thread per core made every collection wake
    // seven helper threads dozens of times; one marker does the same work on one thread.
    ::setenv("JSC_numberOfGCMarkers", "1", 0);
    // With only software GL, the composited HUD's tiles would be painted through llvmpipe on
    // threads of their own, at about twice the CPU of painting them on the CPU. What is left for
    // llvmpipe, putting the HUD's 120 × 30 layers together, is rasterized on the compositor's
    // own thread: a thread per core woken for every frame costs more than the pixels.
    if (only_software_gl()) {
        ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
        ::setenv("LP_NUM_THREADS", "0", 0);
    }
}

int run(Config config, RunHooks hooks) {
    auto& shell = state();
    shell.main_thread = std::this_thread::get_id();
    shell.config = std::move(config);
    shell.hooks = std::move(hooks);

    if (!gtk_init_check(nullptr, nullptr)) {
        log::warn("[shell] 画面に接続できません（DISPLAY を確認してください）");
        return 1;
    }
#ifdef NOLU_DEV_SERVER
    log::warn("[shell] 開発用ビルド: 画面を http://localhost:1420/ から読み込みます（そのサーバーはすべてのコマンドを呼べます）");
#endif
    if (!shell.config.identifier.empty()) g_set_prgname(shell.config.identifier.c_str());
    if (shell.config.default_icon) {
        if (GdkPixbuf* icon = pixbuf_of(*shell.config.default_icon)) {
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        }
    }
    install_builtin_commands();
    shell.web_context = webkit_web_context_get_default();
    register_scheme(shell.web_context);
    setup_automation(shell.web_context);
    follow_desktop_color_scheme();

    for (auto const& descriptor : shell.config.windows) {
        if (auto made = create_window(descriptor); !made) {
            log::warn("[shell] ウィンドウ {} を作れません: {}", descriptor.label, made.error().message);
            return 1;
        }
    }
    // The setup step runs before the loop handles anything else; tasks it posts wait for the loop.
    if (shell.hooks.setup) {
        Result<void> setup = Error { "" };
        try {
            setup = shell.hooks.setup();
        } catch (std::exception const& e) {
            setup = Error { e.what() };
        }
        if (!setup) {
            log::warn("Failed to setup app: {}", setup.error().message);
            stop_task_queue();
            destroy_all_windows();
            return 1;
        }
    }
    start_task_queue();
    gtk_main();
    stop_task_queue();
    shell.hooks.on_window_event = nullptr;  // the windows go with the program, not by request
    destroy_all_windows();
    return g_exit_code.load();
}

}
