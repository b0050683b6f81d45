/*
 * Owns and reads the X CLIPBOARD and PRIMARY selections through XCB. A process-wide
 * SelectionOwner, kept in a registry and reused while its display matches, holds the texts we set
 * and answers other programs' conversion requests on its own detached thread, sending large texts
 * in INCR chunks. Reading returns our own text while the server still names our window as owner;
 * otherwise a short-lived session converts the other owner's selection, preferring UTF8_STRING
 * over STRING. mark_reads and wait_for_read tell a caller whether a program fetched our text after
 * a given point, by comparing answered text requests against a client message the owner sends to
 * itself.
 */
#include "clipboard.h"

#include "core/env.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace nolu::inject {
namespace {

using Clock = std::chrono::steady_clock;
using Connection = std::unique_ptr<xcb_connection_t, ReleaseWith<xcb_disconnect>>;
// XCB replies and events are malloc'd, so they are released with free.
struct FreeReply {
    void operator()(void* reply) const noexcept { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

// How long a reading conversion waits for the owner at each step.
constexpr auto OWNER_ANSWER_WAIT = std::chrono::milliseconds(1000);
// Texts above this go out in INCR chunks of this size.
constexpr std::size_t INCR_CHUNK_LIMIT = 256 * 1024;
// An INCR transfer whose requestor stops deleting the property is dropped after this.
constexpr auto STALE_TRANSFER = std::chrono::seconds(10);

// intern_atoms fills these fields by position, in the order of its name list, so the two orders
// must match.
struct Atoms {
    xcb_atom_t clipboard = XCB_ATOM_NONE;
    xcb_atom_t targets = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;
    xcb_atom_t incr = XCB_ATOM_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;  // where our reads land
    xcb_atom_t mark = XCB_ATOM_NONE;      // the client message of mark_reads

    xcb_atom_t of(Selection selection) const {
        return selection == Selection::Primary ? xcb_atom_t { XCB_ATOM_PRIMARY } : clipboard;
    }
    // The selection an atom names, if it is one of ours.
    std::optional<Selection> selection_of(xcb_atom_t atom) const {
        if (atom == clipboard) return Selection::Clipboard;
        if (atom == XCB_ATOM_PRIMARY) return Selection::Primary;
        return std::nullopt;
    }
};

// An X connection with a hidden input-only window that receives property changes.
struct Session {
    Connection connection;
    xcb_window_t window = XCB_WINDOW_NONE;
    Atoms atoms;
    xcb_connection_t* get() const { return connection.get(); }
};

// All six intern requests go out before any reply is read, so interning costs one round trip
// rather than six. The only_if_exists flag is 0, so the atoms are created if needed. One missing
// reply fails the whole set.
Result<Atoms> intern_atoms(xcb_connection_t* connection) {
    char const* const names[] = { "CLIPBOARD", "TARGETS", "UTF8_STRING", "INCR", "NOLU_CLIPBOARD_READ", "NOLU_CLIPBOARD_MARK" };
    constexpr int COUNT = std::size(names);
    xcb_intern_atom_cookie_t cookies[COUNT];
    for (int i = 0; i < COUNT; ++i)
        cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    xcb_atom_t atoms[COUNT];
    for (int i = 0; i < COUNT; ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
        if (!reply) return Error { "X のアトムを取得できません" };
        atoms[i] = reply->atom;
    }
    return Atoms { atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5] };
}

Result<Session> connect_session(std::string const& display) {
    int screen_number = 0;
    // xcb_connect returns a connection object even when it fails; it is freed all the same.
    Session session;
    session.connection.reset(xcb_connect(display.c_str(), &screen_number));
    if (xcb_connection_has_error(session.get())) return Error { "X ディスプレイ「" + display + "」に接続できません" };
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(session.get()));
    // This walks to the screen number parsed from the display string. A number past the list
    // leaves rem at 0 and fails.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return Error { "X ディスプレイ「" + display + "」に画面がありません" };
    session.window = xcb_generate_id(session.get());
    std::uint32_t const mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // A 1×1 input-only window placed off-screen. It acts as both requestor and owner, and it
    // selects property-change events so INCR chunks and property deletions reach this client.
    xcb_create_window(session.get(), XCB_COPY_FROM_PARENT, session.window, screens.data->root, -10, -10, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    auto atoms = intern_atoms(session.get());
    if (!atoms) return atoms.error();
    session.atoms = *atoms;
    return session;
}

xcb_window_t selection_owner(xcb_connection_t* connection, xcb_atom_t selection) {
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
    return reply ? reply->owner : xcb_window_t { XCB_WINDOW_NONE };
}

// Decodes each UTF-8 sequence from its lead byte. For example, "é" (C3 A9) has lead 0xC3, giving
// length 2 and code (0x03<<6)|0x29 = 0xE9, which is kept as one byte. A code point above 0xFF,
// such as U+3042, becomes '?'.
std::string utf8_to_latin1(std::string_view text) {
    std::string const valid = utf8::decode_lossy(text);
    std::string out;
    for (std::size_t i = 0; i < valid.size();) {
        auto const lead = static_cast<unsigned char>(valid[i]);
        std::size_t const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        // The i + k bound stops a short sequence at the end of the text from reading past it.
        for (std::size_t k = 1; k < length && i + k < valid.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out += code <= 0xFF ? static_cast<char>(code) : '?';
        i += length;
    }
    return out;
}

// Each byte becomes the code point of the same value, so byte 0xE9 becomes C3 A9.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (char c : bytes) utf8::append_char(out, static_cast<unsigned char>(c));
    return out;
}

// Waits for the first event that `match` accepts; others are dropped (the session is ours).
template <typename Match> Reply<xcb_generic_event_t> wait_for_event(Session const& session, Match match) {
    // The deadline is fixed once per call, so unmatched events cannot stretch the wait past one
    // second. The function returns null on timeout or on a broken connection. The poll result is
    // not checked; the loop re-checks the queue and the clock.
    auto const deadline = Clock::now() + OWNER_ANSWER_WAIT;
    while (true) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(session.get())) {
            Reply<xcb_generic_event_t> event(raw);
            if (match(*event)) return event;
        }
        if (xcb_connection_has_error(session.get())) return nullptr;
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return nullptr;
        pollfd fd { xcb_get_file_descriptor(session.get()), POLLIN, 0 };
        ::poll(&fd, 1, static_cast<int>(left));
    }
}

struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::string data;
};

// The delete flag 1 removes the property as it is read. During INCR, that deletion tells the owner
// to send the next chunk. A length of UINT32_MAX/4 in 32-bit units asks for the whole value. If
// there is no reply, the result has type None and no data.
Property take_property(Session const& session) {
    xcb_connection_t* const c = session.get();
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c,
        xcb_get_property(c, 1, session.window, session.atoms.property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
        nullptr));
    if (!reply) return {};
    auto const* bytes = static_cast<char const*>(xcb_get_property_value(reply.get()));
    return { reply->type, std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))) };
}

// Asks the selection's owner for `target` and reads the answer, following INCR.
Result<Property> convert(Session const& session, xcb_atom_t selection, xcb_atom_t target) {
    xcb_connection_t* const c = session.get();
    xcb_convert_selection(c, session.window, selection, target, session.atoms.property, XCB_CURRENT_TIME);
    xcb_flush(c);
    auto const notified = wait_for_event(session, [&](xcb_generic_event_t const& event) {
        return (event.response_type & 0x7f) == XCB_SELECTION_NOTIFY
            && reinterpret_cast<xcb_selection_notify_event_t const&>(event).requestor == session.window;
    });
    if (!notified) return Error { "クリップボードの所有者が応答しません" };
    if (reinterpret_cast<xcb_selection_notify_event_t const*>(notified.get())->property == XCB_ATOM_NONE)
        return Error { "クリップボードの所有者が変換を断りました" };
    Property first = take_property(session);
    // Any type other than INCR means the whole value came at once. With INCR, the first property
    // only announced a size, and take_property has already deleted it, which starts the transfer.
    if (first.type != session.atoms.incr) return first;

    Property whole;
    while (true) {
        // Each new value of our property is one chunk. An empty chunk ends the transfer and
        // returns everything gathered so far.
        auto const changed = wait_for_event(session, [&](xcb_generic_event_t const& event) {
            if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            auto const& property = reinterpret_cast<xcb_property_notify_event_t const&>(event);
            return property.window == session.window && property.atom == session.atoms.property
                && property.state == XCB_PROPERTY_NEW_VALUE;
        });
        if (!changed) return Error { "クリップボードの分割転送が途中で止まりました" };
        Property chunk = take_property(session);
        if (chunk.data.empty()) return whole;
        whole.type = chunk.type;
        whole.data += chunk.data;
    }
}

// Reads the text of another program's selection over a short-lived connection of our own.
Result<std::string> read_foreign_text(std::string const& display, Selection which) {
    // Each read opens its own session, which is closed when the function returns.
    auto session = connect_session(display);
    if (!session) return session.error();
    Atoms const& atoms = session->atoms;
    xcb_atom_t const selection = atoms.of(which);
    // With no owner there is nothing to convert.
    if (selection_owner(session->get(), selection) == XCB_WINDOW_NONE) return Error { "クリップボードは空です" };

    std::vector<xcb_atom_t> wanted;
    // A TARGETS answer is an array of atoms. UTF8_STRING is checked first, so it is preferred when
    // both text types are offered. If TARGETS fails or answers another type, both text types are
    // tried blindly.
    if (auto targets = convert(*session, selection, atoms.targets); targets && targets->type == XCB_ATOM_ATOM) {
        // Whole atoms only: trailing bytes that do not fill an atom are dropped.
        std::vector<xcb_atom_t> offered(targets->data.size() / sizeof(xcb_atom_t));
        std::memcpy(offered.data(), targets->data.data(), offered.size() * sizeof(xcb_atom_t));
        for (xcb_atom_t text_type : { atoms.utf8_string, static_cast<xcb_atom_t>(XCB_ATOM_STRING) })
            if (std::find(offered.begin(), offered.end(), text_type) != offered.end()) wanted.push_back(text_type);
        if (wanted.empty()) return Error { "クリップボードにテキストがありません" };
    } else {
        // An owner without TARGETS: just ask for text.
        wanted = { atoms.utf8_string, XCB_ATOM_STRING };
    }
    std::string last_error;
    // The first target that converts wins. If every target fails, the error of the last one is
    // returned.
    for (xcb_atom_t target : wanted) {
        auto property = convert(*session, selection, target);
        if (!property) {
            last_error = property.error().message;
            continue;
        }
        // STRING data is taken as Latin-1 and turned into UTF-8. A UTF8_STRING answer, or any
        // other type, is returned as it came.
        if (property->type == XCB_ATOM_STRING) return latin1_to_utf8(property->data);
        return std::move(property->data);
    }
    return Error { last_error };
}

}

// Holds the texts we own and serves them from a detached thread running run(). That thread
// captures a shared_ptr, so the object lives until the thread ends, even after the registry lets
// it go. Caller threads set text, check ownership and make marks on the same connection. Only the
// owner thread touches m_transfers.
class SelectionOwner : public std::enable_shared_from_this<SelectionOwner> {
public:
    // Both ends of the wake pipe are non-blocking, so nudge never blocks and the drain loop stops
    // once the pipe is empty. If the thread cannot start, the new owner is dropped along with its
    // session.
    static Result<std::shared_ptr<SelectionOwner>> start(std::string display) {
        auto session = connect_session(display);
        if (!session) return session.error();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error { std::string("pipe: ") + std::strerror(errno) };
        auto owner = std::shared_ptr<SelectionOwner>(new SelectionOwner(std::move(*session), std::move(display)));
        owner->m_wake_read.reset(fds[0]);
        owner->m_wake_write.reset(fds[1]);
        auto started = spawn_detached("nolu-clipboard", [owner] { owner->run(); });
        if (!started) return Error { "クリップボードのスレッドを開始できません: " + started.error().message };
        return owner;
    }

    std::string const& display() const { return m_display; }
    // Clipboard::open replaces an owner that has stopped or whose connection has broken.
    bool is_usable() const { return !m_stopped && !xcb_connection_has_error(m_session.get()); }

    // Sets the flag, then wakes the poll so the loop sees the flag on its next check.
    void stop() {
        m_stopped = true;
        nudge();
    }

    // The text is published before ownership is claimed, so a request that arrives right after the
    // claim finds it. Ownership is then confirmed with the server. If another program kept the
    // selection, the slot is cleared only while it still holds this text, so a newer set is not
    // undone.
    Result<void> set_text(std::string text, Selection which) {
        std::lock_guard set_lock(m_set_mutex);
        auto const shared = std::make_shared<std::string const>(std::move(text));
        auto& slot = m_text[index(which)];
        {
            std::lock_guard lock(m_mutex);
            slot = shared;
        }
        xcb_atom_t const selection = m_session.atoms.of(which);
        // XCB_CURRENT_TIME is used as the claim time.
        xcb_set_selection_owner(m_session.get(), m_session.window, selection, XCB_CURRENT_TIME);
        bool const owner = selection_owner(m_session.get(), selection) == m_session.window;
        nudge();
        if (owner) return {};
        {
            std::lock_guard lock(m_mutex);
            if (slot == shared) slot.reset();
        }
        if (xcb_connection_has_error(m_session.get())) return Error { "X サーバーとの接続が切れました" };
        return Error { "クリップボードの所有者になれませんでした" };
    }

    // Our text while the server still names us the owner.
    std::optional<std::string> own_text(Selection which) {
        // The snapshot is taken under the lock, but the ownership round trip runs without it, so
        // the owner thread is not held up while answering requests. If ownership is lost, the slot
        // is cleared unless a newer text has replaced it.
        auto& slot = m_text[index(which)];
        std::shared_ptr<std::string const> snapshot;
        {
            std::lock_guard lock(m_mutex);
            snapshot = slot;
        }
        if (!snapshot) return std::nullopt;
        bool const owner = selection_owner(m_session.get(), m_session.atoms.of(which)) == m_session.window;
        nudge();
        if (owner) return *snapshot;
        std::lock_guard lock(m_mutex);
        if (slot == snapshot) slot.reset();
        return std::nullopt;
    }

    // The server queues events for one client in the order it makes them, so a client message
    // to ourselves cuts the stream of selection requests in two.
    Result<ReadMark> mark_reads() {
        xcb_connection_t* const c = m_session.get();
        ReadMark mark;
        {
            std::lock_guard lock(m_mutex);
            // Ids start at 1 and only grow, so the initial zero in m_mark_seen never matches a
            // mark. A new id also ends any wait on an older one, since that wait's predicate sees
            // m_marks_sent change.
            mark.id = ++m_marks_sent;
        }
        m_read_changed.notify_all();  // an older wait has ended
        xcb_client_message_event_t message {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = m_session.window;
        message.type = m_session.atoms.mark;
        // The 64-bit id travels as two 32-bit words, and on_mark joins them again.
        message.data.data32[0] = static_cast<std::uint32_t>(mark.id);
        message.data.data32[1] = static_cast<std::uint32_t>(mark.id >> 32);
        char event[32] = {};
        std::memcpy(event, &message, sizeof message);
        // With an empty event mask, the event goes to the client that created the window, which is
        // this connection. The owner thread therefore receives the mark in server order, after
        // every selection request queued before it.
        xcb_send_event(c, 0, m_session.window, XCB_EVENT_MASK_NO_EVENT, event);
        // After the round trip the server has queued the mark: a keystroke sent next comes later.
        Reply<xcb_get_input_focus_reply_t> synced(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        nudge();
        // The mark still counts as made even if the round trip fails.
        if (!synced) return Error { "X サーバーとの接続が切れました" };
        return mark;
    }

    // Returns true only after the owner thread has reached this mark and, for a watched selection
    // we still own, a text read has been answered since. For example, if m_reads[0] was 3 when
    // mark 5 arrived and a UTF8_STRING request raises it to 4, the wait returns true. It returns
    // false on deadline, on stop, or when a newer mark or end_waits supersedes this one.
    bool wait_for_read(ReadMark mark, std::span<Selection const> watched, Clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        bool const woken = m_read_changed.wait_until(lock, deadline, [&] {
            if (m_stopped || m_marks_sent.load() != mark.id) return true;
            if (m_mark_seen != mark.id) return false;
            // A read of a selection that another program has taken since may have been that
            // program's copy; the window's read then goes to it, where we cannot see it.
            return std::any_of(watched.begin(), watched.end(), [&](Selection which) {
                std::size_t const i = index(which);
                return m_text[i] != nullptr && m_reads[i] > m_reads_at_mark[i];
            });
        });
        // wait_until also reports true when stop or a newer mark woke it, so those cases are
        // checked again and do not count as a read.
        return woken && !m_stopped && m_marks_sent.load() == mark.id;
    }

    // Bumps the counter without sending a message, so every current wait sees a newer id and
    // returns false.
    void end_waits() {
        {
            std::lock_guard lock(m_mutex);
            ++m_marks_sent;
        }
        m_read_changed.notify_all();
    }

private:
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::shared_ptr<std::string const> data;
        std::size_t offset = 0;
        Clock::time_point last_step;
    };

    // Slot 0 is CLIPBOARD and slot 1 is PRIMARY, matching m_text, m_reads and m_reads_at_mark.
    static std::size_t index(Selection which) { return which == Selection::Primary ? 1 : 0; }

    SelectionOwner(Session session, std::string display) : m_session(std::move(session)), m_display(std::move(display)) {
        // The maximum request length is given in 4-byte units. The chunk leaves 512 bytes of room
        // for the request itself. For example, 65535 units is 262140 bytes, giving 261628 bytes,
        // which is below the 262144 limit.
        std::size_t const max_request = static_cast<std::size_t>(xcb_get_maximum_request_length(m_session.get())) * 4;
        m_chunk = std::min(INCR_CHUNK_LIMIT, max_request > 1024 ? max_request - 512 : std::size_t { 512 });
    }

    // Another thread's round trip may have queued events that poll() would not see.
    void nudge() {
        char const byte = 1;
        [[maybe_unused]] auto written = ::write(m_wake_write.get(), &byte, 1);
    }

    // Each pass handles all queued events, drops stale transfers, then waits on the X socket and
    // the wake pipe. The poll times out every second only while transfers are pending, so stale
    // ones are still noticed. On exit, waiters are woken so they return false.
    void run() noexcept {
        try {
            xcb_connection_t* const c = m_session.get();
            while (!m_stopped) {
                while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
                    Reply<xcb_generic_event_t> event(raw);
                    handle(*event);
                }
                if (xcb_connection_has_error(c)) break;
                drop_stale_transfers();
                pollfd fds[2] = { { xcb_get_file_descriptor(c), POLLIN, 0 }, { m_wake_read.get(), POLLIN, 0 } };
                ::poll(fds, 2, m_transfers.empty() ? -1 : 1000);
                if (fds[1].revents & POLLIN) {
                    char drain[64];
                    // Draining the pipe lets the next poll block again.
                    while (::read(m_wake_read.get(), drain, sizeof drain) > 0) {}
                }
            }
        } catch (std::exception const& e) {
            log::warn("[inject] クリップボードのスレッドが例外で終了: {}", e.what());
        } catch (...) {
            log::err("[inject] クリップボードのスレッドが例外で終了");
        }
        {
            std::lock_guard lock(m_mutex);
            // The flag is set under the lock so a waiter between its predicate check and its sleep
            // cannot miss the notification.
            m_stopped = true;
        }
        m_read_changed.notify_all();
    }

    void handle(xcb_generic_event_t const& event) {
        switch (event.response_type & 0x7f) {
        case XCB_SELECTION_REQUEST: answer(reinterpret_cast<xcb_selection_request_event_t const&>(event)); break;
        case XCB_SELECTION_CLEAR: on_clear(reinterpret_cast<xcb_selection_clear_event_t const&>(event)); break;
        case XCB_PROPERTY_NOTIFY: on_property(reinterpret_cast<xcb_property_notify_event_t const&>(event)); break;
        case XCB_CLIENT_MESSAGE: on_mark(reinterpret_cast<xcb_client_message_event_t const&>(event)); break;
        default: break;  // errors (a requestor window that went away) and the rest
        }
    }

    // Every request gets a SelectionNotify. Its property is None when we hold no text for that
    // selection or the target is not one of the three offered. A request with no property names
    // the target as the property, as older clients expect.
    void answer(xcb_selection_request_event_t const& request) {
        xcb_connection_t* const c = m_session.get();
        Atoms const& atoms = m_session.atoms;
        xcb_atom_t const property = request.property == XCB_ATOM_NONE ? request.target : request.property;
        std::shared_ptr<std::string const> text;
        auto const which = atoms.selection_of(request.selection);
        if (which) {
            std::lock_guard lock(m_mutex);
            text = m_text[index(*which)];
        }
        bool answered = false;
        bool handed_text = false;
        if (text) {
            if (request.target == atoms.targets) {
                xcb_atom_t const offered[] = { atoms.targets, atoms.utf8_string, XCB_ATOM_STRING };
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 3, offered);
                answered = true;
            } else if (request.target == atoms.utf8_string) {
                send_data(request.requestor, property, atoms.utf8_string, text);
                answered = handed_text = true;
            } else if (request.target == XCB_ATOM_STRING) {
                // The STRING answer is a fresh Latin-1 copy, in which characters above 0xFF become
                // '?'.
                send_data(request.requestor, property, XCB_ATOM_STRING, std::make_shared<std::string const>(utf8_to_latin1(*text)));
                answered = handed_text = true;
            }
        }
        xcb_selection_notify_event_t notify {};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = answered ? property : xcb_atom_t { XCB_ATOM_NONE };
        char event[32] = {};  // xcb_send_event always sends 32 bytes
        std::memcpy(event, &notify, sizeof notify);
        xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, event);
        xcb_flush(c);
        // Only handed-out text counts as a read. A TARGETS query does not, so a program that only
        // probes formats does not end a wait_for_read.
        if (handed_text) {
            {
                std::lock_guard lock(m_mutex);
                ++m_reads[index(*which)];
            }
            m_read_changed.notify_all();
        }
    }

    // Ignores client messages other than our own mark. It records the mark id together with the
    // read counts at that moment. Because events arrive in server order, every request queued
    // before the mark has already been answered.
    void on_mark(xcb_client_message_event_t const& message) {
        if (message.window != m_session.window || message.type != m_session.atoms.mark || message.format != 32) return;
        std::uint64_t const id = message.data.data32[0] | std::uint64_t { message.data.data32[1] } << 32;
        {
            std::lock_guard lock(m_mutex);
            m_mark_seen = id;
            m_reads_at_mark = m_reads;
        }
        m_read_changed.notify_all();
    }

    // Text up to m_chunk bytes is written in one property. Anything larger starts an INCR
    // transfer.
    void send_data(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::shared_ptr<std::string const> data) {
        xcb_connection_t* const c = m_session.get();
        if (data->size() <= m_chunk) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                static_cast<std::uint32_t>(data->size()), data->data());
            return;
        }
        // INCR: announce the size, then one chunk each time the requestor deletes the property.
        std::uint32_t const mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Selecting property changes on the requestor's window lets its deletions reach
        // on_property.
        xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
        std::uint32_t const size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, m_session.atoms.incr, 32, 1, &size);
        // A new request for the same window and property replaces any unfinished transfer there.
        std::erase_if(m_transfers, [&](Transfer const& t) { return t.requestor == requestor && t.property == property; });
        m_transfers.push_back({ requestor, property, type, std::move(data), 0, Clock::now() });
    }

    // Each deletion by the requestor sends the next chunk. For example, a 600000-byte text with a
    // chunk of 261628 goes out as 261628, 261628 and 76744 bytes, then one empty chunk.
    void on_property(xcb_property_notify_event_t const& event) {
        if (event.state != XCB_PROPERTY_DELETE) return;
        auto const found = std::find_if(m_transfers.begin(), m_transfers.end(),
            [&](Transfer const& t) { return t.requestor == event.window && t.property == event.atom; });
        if (found == m_transfers.end()) return;
        xcb_connection_t* const c = m_session.get();
        Transfer& transfer = *found;
        std::size_t const left = transfer.data->size() - transfer.offset;
        std::size_t const count = std::min(left, m_chunk);
        // The requestor deleted the property, so each chunk (and the final empty one) replaces nothing.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property, transfer.type, 8,
            static_cast<std::uint32_t>(count), transfer.data->data() + transfer.offset);
        transfer.offset += count;
        transfer.last_step = Clock::now();
        // finish_transfer erases the element, so `found` and `transfer` must not be used after
        // this call.
        if (count == 0) finish_transfer(found);  // the empty property ends the transfer
        xcb_flush(c);
    }

    // Clears the event mask on the requestor's window once no remaining transfer uses that window.
    void finish_transfer(std::vector<Transfer>::iterator transfer) {
        xcb_window_t const requestor = transfer->requestor;
        m_transfers.erase(transfer);
        bool const still_used = std::any_of(m_transfers.begin(), m_transfers.end(),
            [&](Transfer const& t) { return t.requestor == requestor; });
        if (!still_used) {
            std::uint32_t const none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(m_session.get(), requestor, XCB_CW_EVENT_MASK, &none);
        }
    }

    // Each erase invalidates the iterators, so the scan restarts from the beginning after it.
    void drop_stale_transfers() {
        auto const now = Clock::now();
        for (auto it = m_transfers.begin(); it != m_transfers.end();) {
            if (now - it->last_step > STALE_TRANSFER) {
                finish_transfer(it);
                it = m_transfers.begin();
            } else {
                ++it;
            }
        }
    }

    // Losing a selection clears its slot. Waiters are woken because wait_for_read only counts
    // reads for selections whose slot is still set.
    void on_clear(xcb_selection_clear_event_t const& event) {
        auto const which = m_session.atoms.selection_of(event.selection);
        if (!which) return;
        // A clear sent before our latest set may arrive after it: ask who owns it now.
        if (selection_owner(m_session.get(), event.selection) == m_session.window) return;
        {
            std::lock_guard lock(m_mutex);
            m_text[index(*which)].reset();
        }
        m_read_changed.notify_all();
    }

    Session m_session;
    std::string m_display;
    UniqueFd m_wake_read;
    UniqueFd m_wake_write;
    std::atomic<bool> m_stopped { false };
    std::size_t m_chunk = INCR_CHUNK_LIMIT;
    std::mutex m_set_mutex;  // one set_text at a time
    std::mutex m_mutex;      // m_text and the read counts
    // CLIPBOARD, PRIMARY; each null while another program owns that selection.
    std::array<std::shared_ptr<std::string const>, 2> m_text;
    std::condition_variable m_read_changed;
    std::array<std::uint64_t, 2> m_reads {};          // text conversions answered, per selection
    std::uint64_t m_mark_seen = 0;                    // the latest mark the owner thread has reached
    std::array<std::uint64_t, 2> m_reads_at_mark {};  // m_reads when it did
    std::atomic<std::uint64_t> m_marks_sent { 0 };    // marks made and waits ended, under m_mutex
    std::vector<Transfer> m_transfers;           // the owner thread's alone
};

namespace {

// Holds the one SelectionOwner shared by every Clipboard.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<SelectionOwner> owner;
};

// Never destroyed: the owner thread may still run while the program exits.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

}

// Reuses the shared owner while it is usable and on the same DISPLAY; otherwise it stops the old
// owner and starts a new one. The lock keeps two concurrent opens from starting two owners.
// Clipboards that still hold the old owner keep it alive.
Result<Clipboard> Clipboard::open() {
    auto const display = env::text("DISPLAY");
    if (!display || display->empty()) return Error { "DISPLAY が設定されていません" };
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    if (shared.owner && shared.owner->is_usable() && shared.owner->display() == *display) return Clipboard(shared.owner);
    if (shared.owner) shared.owner->stop();
    auto started = SelectionOwner::start(*display);
    if (!started) return started.error();
    shared.owner = *started;
    return Clipboard(shared.owner);
}

// Our own text is returned from memory. Only another program's selection needs the separate
// connection.
Result<std::string> Clipboard::read_text(Selection selection) {
    if (auto own = m_owner->own_text(selection)) return std::move(*own);
    return read_foreign_text(m_owner->display(), selection);
}

Result<void> Clipboard::set_text(std::string text, Selection selection) {
    return m_owner->set_text(std::move(text), selection);
}

Result<ReadMark> Clipboard::mark_reads() { return m_owner->mark_reads(); }

bool Clipboard::wait_for_read(ReadMark mark, std::span<Selection const> watched, Clock::time_point deadline) {
    return m_owner->wait_for_read(mark, watched, deadline);
}

void Clipboard::end_waits() { m_owner->end_waits(); }

}
