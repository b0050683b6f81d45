// The global key hook: X RECORD on two display connections of this thread's own, a
// control connection for the record context and a data connection that delivers events.
#include "hotkey/hotkey.h"
#include "hotkey/thread_effects.h"

#include "core/log.h"
#include "core/unique_fd.h"

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace nolu::hotkey {

// The eventfd starts at zero and is non-blocking. listen polls it beside the X data connection, so
// one write from any thread ends the loop. If eventfd fails, m_stop_fd is negative and the
// destructor skips close.
ListenControl::ListenControl() : m_stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ListenControl::~ListenControl() {
    if (m_stop_fd >= 0) ::close(m_stop_fd);
}

// Adding 1 to the counter makes the descriptor readable, and that is all listen checks. The
// write's result is ignored.
void ListenControl::request_stop() {
    std::uint64_t const one = 1;
    [[maybe_unused]] auto const written = ::write(m_stop_fd, &one, sizeof one);
}

// Returns true once mark_listening has run, or false if the timeout passes first. The predicate
// also covers a mark made before this wait began.
bool ListenControl::wait_listening(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_listening; });
}

// The flag is set under the lock but the notification happens after the lock is released, so woken
// waiters do not block straight away on the mutex.
void ListenControl::mark_listening() {
    {
        std::lock_guard lock(m_mutex);
        m_listening = true;
    }
    m_changed.notify_all();
}

namespace {

using XDisplay = std::unique_ptr<Display, ReleaseWith<XCloseDisplay>>;
using RecordRange = std::unique_ptr<XRecordRange, ReleaseWith<XFree>>;

// The record context, freed on the control connection that created it.
class RecordContext {
public:
    // The context stays tied to the connection that created it, so the destructor frees it there.
    // An id of zero means creation failed, and nothing is freed.
    RecordContext(Display* control, XRecordContext context) : m_control(control), m_context(context) {}
    ~RecordContext() {
        if (m_context != 0) XRecordFreeContext(m_control, m_context);
    }
    RecordContext(RecordContext const&) = delete;
    RecordContext& operator=(RecordContext const&) = delete;
    XRecordContext get() const { return m_context; }

private:
    Display* m_control;
    XRecordContext m_context;
};

// Core protocol event codes as RECORD delivers them (the top bit marks a sent event).
constexpr int KEY_PRESS_CODE = 2;
constexpr int KEY_RELEASE_CODE = 3;

// This is the callback's closure. It lives on listen's stack, which stays valid because every
// callback runs inside the XRecordProcessReplies calls that listen makes.
struct Listening {
    HotkeyState& state;
    ListenControl* control;
};

// Runs on the listener thread from XRecordProcessReplies. Exceptions from the key handler are
// caught and logged so they never unwind through Xlib's callback, and the intercepted data is
// freed on every path.
void on_record_data(XPointer closure, XRecordInterceptData* data) {
    auto& listening = *reinterpret_cast<Listening*>(closure);
    try {
        if (data->category == XRecordStartOfData) {
            if (listening.control) listening.control->mark_listening();
            // The start line comes before the recording does: keys pressed in between are lost.
            log::out("[hotkey] キーの記録を開始しました");
        }
        if (data->category == XRecordFromServer && data->data != nullptr && data->data_len >= 1) {
            // Masking off the top bit lets sent key events count the same as real ones. Byte 1 of
            // a core key event holds the keycode.
            int const type = data->data[0] & 0x7F;
            unsigned const x_code = data->data[1];
            KeyEvent event;
            if (type == KEY_PRESS_CODE) event.kind = KeyEvent::Kind::Press;
            else if (type == KEY_RELEASE_CODE) event.kind = KeyEvent::Kind::Release;
            event.key = key_from_x_code(x_code);
            on_key_event(listening.state, event);
        }
    } catch (std::exception const& e) {
        log::warn("[hotkey] キー処理で例外: {}", e.what());
    } catch (...) {
        log::err("[hotkey] キー処理で例外");
    }
    XRecordFreeData(data);
}

// Listens until `watcher` asks to stop; the error names the kind of failure.
Result<void> listen(HotkeyState& state, ListenControl* watcher) {
    // The data connection is handed over to XRecordEnableContextAsync. Creating, disabling and
    // freeing the context all happen on `control` instead.
    XDisplay control(XOpenDisplay(nullptr));
    if (!control) return Error { "Xディスプレイに接続できません" };
    XDisplay data(XOpenDisplay(nullptr));
    if (!data) return Error { "Xディスプレイに接続できません" };

    int major = 0;
    int minor = 0;
    // Only the extension's presence is checked; the version numbers are not used.
    if (!XRecordQueryVersion(control.get(), &major, &minor))
        return Error { "X サーバーに RECORD 拡張がありません" };

    RecordRange range(XRecordAllocRange());
    if (!range) return Error { "記録コンテキストを作成できません" };
    // The range runs from KeyPress to KeyRelease, so only these two device events are recorded,
    // from all clients.
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordRange* ranges[] = { range.get() };
    RecordContext context(control.get(), XRecordCreateContext(control.get(), 0, &clients, 1, ranges, 1));
    if (context.get() == 0) return Error { "記録コンテキストを作成できません" };
    // The sync makes sure the context exists on the server before the data connection, a separate
    // client, refers to it.
    XSync(control.get(), False);

    Listening listening { state, watcher };
    if (!XRecordEnableContextAsync(data.get(), context.get(), on_record_data, reinterpret_cast<XPointer>(&listening)))
        return Error { "記録を開始できません" };

    // Without a watcher, fds[1] is -1, which poll ignores. The loop then ends only on a poll error
    // or a broken connection.
    pollfd fds[2] = { { ConnectionNumber(data.get()), POLLIN, 0 }, { watcher ? watcher->stop_fd() : -1, POLLIN, 0 } };
    while (true) {
        // Each pass first drains replies Xlib has already buffered, which a poll on the socket
        // alone would not report.
        XRecordProcessReplies(data.get());
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error { "X サーバーとの接続が切れました" };
    }
    // Disabling on `control` ends the recording. The sync and the last XRecordProcessReplies then
    // run any callbacks still held by the data connection while `listening` is alive.
    XRecordDisableContext(control.get(), context.get());
    XSync(control.get(), False);
    XRecordProcessReplies(data.get());
    return {};
}

}

// The settings are copied under their mutex, so the key handler never reads them while another
// thread writes.
void hotkey_listener(std::shared_ptr<AppHandle> app, AppState const& state, ListenControl* control) {
    // Read once: a changed key takes effect at the next start of the program.
    std::string hotkey, mode, correction_hotkey;
    {
        std::lock_guard lock(state.settings->mutex);
        hotkey = state.settings->value.hotkey;
        mode = state.settings->value.mode;
        correction_hotkey = state.settings->value.correction_hotkey;
    }
    auto const config = resolve_hotkey_config(hotkey, mode, correction_hotkey);
    log::out(start_line(config));

    // Both `effects` and `hotkey_state` live on this thread's stack. hotkey_state.effects points
    // at `effects`, and both outlive listen, which returns before either goes out of scope.
    ThreadEffects effects(state.recorder);
    HotkeyState hotkey_state;
    hotkey_state.app = std::move(app);
    hotkey_state.main_key = config.main_key;
    hotkey_state.correction_key = config.correction_key;
    hotkey_state.recorder = state.recorder;
    hotkey_state.settings = state.settings;
    hotkey_state.last_text = state.last_text;
    hotkey_state.hold_mode = config.hold_mode;
    hotkey_state.effects = &effects;

    // A failure only logs a warning. The thread then ends without any hotkey.
    if (auto listened = listen(hotkey_state, control); !listened)
        log::warn("[hotkey] キー監視を開始できません: {}（本番の検証は Windows 実機で）", listened.error().message);
}

}
