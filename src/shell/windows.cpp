// Web-view windows: creation from a descriptor, window operations, monitors and the pointer.
#include "internal.h"

#include "core/log.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace nolu::shell {
namespace {

Error no_window(std::string_view label) { return Error { "ウィンドウがありません: " + std::string(label) }; }
Error not_main_thread() { return Error { "メインスレッド以外からは呼べません" }; }

// Integer scale factor used to turn GTK's logical units into physical pixels. At scale 2, a
// logical 100 becomes 200.
int scale_of(WindowRecord const& record) { return gtk_widget_get_scale_factor(record.window); }

// Through the widget: GTK keeps the shape and puts it on the window at every realize (a shape
// set on the GdkWindow alone is replaced by the widget's at realize).
void apply_input_shape(WindowRecord& record) {
    // An empty region means no part of the window takes pointer input, so clicks go to what lies
    // below it. A null region restores the whole window as the input area.
    if (record.ignores_pointer) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(record.window, empty);
        cairo_region_destroy(empty);
    } else {
        gtk_widget_input_shape_combine_region(record.window, nullptr);
    }
}

// The X server fills a mapped window with its background until the client draws. Left with none,
// a transparent window showed white for as long as the main loop took to draw its first frame;
// pixel 0 of an ARGB visual is fully transparent.
void clear_x_background(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!GDK_IS_X11_WINDOW(window) || gdk_visual_get_depth(gdk_window_get_visual(window)) != 32) return;
    XSetWindowBackground(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), 0);
#else
    (void)widget;
#endif
}

void on_realize(GtkWidget* widget, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    // Realize is the first moment the window has a GdkWindow, so both steps wait for it. Only
    // app-paintable windows, which create_window makes for transparent descriptors, get their X
    // background cleared.
    if (gtk_widget_get_app_paintable(widget)) clear_x_background(widget);
    apply_input_shape(*record);
}

// Set once more when mapped: a window manager that took the window on before the shape arrived
// copies it to its frame only when told of a change, and the frame would catch the clicks.
gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    // Returns FALSE so the map event still reaches GTK's own handlers.
    if (record->ignores_pointer) apply_input_shape(*record);
    return FALSE;
}

// The hook may set prevent_close. Returning TRUE then keeps GTK from destroying the window.
// Exceptions are logged and swallowed so none unwinds through GTK's C signal dispatch.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    WindowEvent event { WindowEvent::Kind::CloseRequested };
    try {
        if (auto const& handler = state().hooks.on_window_event) handler(record->label, event);
    } catch (std::exception const& e) {
        log::warn("[shell] ウィンドウイベントの処理で例外: {}", e.what());
    } catch (...) {
    }
    return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    // The label is copied first because the record is freed further down.
    std::string const label = record->label;
    WindowEvent event { WindowEvent::Kind::Destroyed };
    try {
        if (auto const& handler = state().hooks.on_window_event) handler(label, event);
    } catch (...) {
    }
    auto& windows = state().windows;
    // Erasing the owning pointer frees the record, so `record` must not be used after this line.
    std::erase_if(windows, [&](auto const& owned) { return owned.get() == record; });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    // Response decisions are left to WebKit's default handling. Every new-window request is
    // refused and counted.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        ++state().refused_navigations;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Any remaining decision is a navigation. It is allowed for the shell's own addresses, or for
    // allowed_once_uri.
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool allowed = is_own_uri(uri);
    if (!allowed && uri && !record->allowed_once_uri.empty() && record->allowed_once_uri == uri) {
        // The one-time permission is used up, so a second navigation to the same address is
        // refused.
        record->allowed_once_uri.clear();
        allowed = true;
    }
    if (allowed) {
        webkit_policy_decision_use(decision);
    } else {
        ++state().refused_navigations;
        log::warn("[shell] ナビゲーションを拒否: {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
    }
    // TRUE tells WebKit the decision was made here.
    return TRUE;
}

// A drag that carries files or addresses: its drop could open a file or navigate the view.
bool carries_files_or_uris(GdkDragContext* context) {
    static constexpr char const* REFUSED[] = { "text/uri-list", "_NETSCAPE_URL", "text/x-moz-url",
        "application/x-moz-file", "x-special/gnome-icon-list" };
    // One matching target type is enough to refuse the whole drag.
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        g_autofree char* name = gdk_atom_name(GDK_POINTER_TO_ATOM(target->data));
        for (char const* refused : REFUSED)
            if (name && std::strcmp(name, refused) == 0) return true;
    }
    return false;
}

// Connected before the view's own handlers, which a TRUE answer keeps from seeing the drag.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, int, int, guint time, gpointer) {
    if (!carries_files_or_uris(context)) return FALSE;
    // Reporting no action tells the drag source that nothing can be dropped here. FALSE, for plain
    // text, lets the view handle the drag itself.
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, int, int, guint time, gpointer) {
    if (!carries_files_or_uris(context)) return FALSE;
    // The drop is finished as failed (success FALSE), and the source is not asked to delete its
    // data.
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
}

// Returning null creates no window. This is counted like the new-window policy refusal.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    ++state().refused_navigations;
    return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Only the committed stage matters; earlier and later load stages pass through.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* record = static_cast<WindowRecord*>(data);
    // A new page knows nothing of the listeners and calls of the one before it.
    ++record->page_generation;
    record->listeners.clear();
    record->held_events.clear();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    // Only logged; the view is left as it is.
    log::warn("[shell] ウィンドウ {} の Web プロセスが終了しました（理由 {}）", record->label, static_cast<int>(reason));
}

// Converts logical geometry to physical pixels. A 1920 × 1080 monitor at x 1920 with scale 2
// becomes x 3840 and 3840 × 2160. Negative sizes clamp to 0 before the unsigned cast.
Monitor monitor_of(GdkMonitor* gdk_monitor) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(gdk_monitor, &geometry);
    int const scale = gdk_monitor_get_scale_factor(gdk_monitor);
    Monitor monitor;
    monitor.x = geometry.x * scale;
    monitor.y = geometry.y * scale;
    monitor.width = static_cast<std::uint32_t>(std::max(0, geometry.width * scale));
    monitor.height = static_cast<std::uint32_t>(std::max(0, geometry.height * scale));
    monitor.scale = scale;
    if (char const* model = gdk_monitor_get_model(gdk_monitor)) monitor.name = model;
    return monitor;
}

// The view whose web process new views share: the first window's, unless the environment asks
// for a process per window (to compare the two arrangements).
WebKitWebView* shared_process_view() {
    // Read once per process. Only the exact value "1" turns sharing off.
    static bool const one_per_window = [] {
        char const* value = std::getenv("NOLU_WEB_PROCESS_PER_WINDOW");
        return value && std::strcmp(value, "1") == 0;
    }();
    auto const& windows = state().windows;
    // A null result makes create_window give the view the shell's web context instead of a related
    // view. The front record is the oldest window still open.
    if (one_per_window || windows.empty()) return nullptr;
    return windows.front()->view;
}

// Runs `operation` on the window now (main thread) or posts it (other threads).
Result<void> window_operation(std::string const& label, std::function<void(WindowRecord&)> operation) {
    // Off the main thread, the call reports success at once. The label is looked up again when the
    // posted task runs, and a window closed by then is skipped without an error.
    if (!is_main_thread()) {
        post_to_main([label, operation = std::move(operation)] {
            if (auto* record = find_window(label)) operation(*record);
        });
        return {};
    }
    auto* record = find_window(label);
    if (!record) return no_window(label);
    operation(*record);
    return {};
}

}

// Linear search. Labels are unique because create_window refuses duplicates.
WindowRecord* find_window(std::string_view label) {
    for (auto& record : state().windows)
        if (record->label == label) return record.get();
    return nullptr;
}

Result<void> create_window(WindowDescriptor const& descriptor) {
    // Must run on the main thread and after the shell has its web context. A duplicate label is an
    // error.
    if (!is_main_thread()) return not_main_thread();
    if (find_window(descriptor.label)) return Error { "同じラベルのウィンドウがあります: " + descriptor.label };
    auto& shell = state();
    if (!shell.web_context) return Error { "シェルが起動していません" };

    // The record lives behind a unique_ptr, so its address stays fixed while shell.windows grows.
    // The signal handlers below keep that address until on_destroy erases the record.
    auto owned = std::make_unique<WindowRecord>();
    WindowRecord& record = *owned;
    record.label = descriptor.label;
    record.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(record.window);
    gtk_window_set_title(window, descriptor.title.c_str());
    gtk_window_set_default_size(window, descriptor.inner_size.width, descriptor.inner_size.height);
    if (descriptor.min_inner_size) {
        GdkGeometry hints {};
        hints.min_width = descriptor.min_inner_size->width;
        hints.min_height = descriptor.min_inner_size->height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        record.min_inner_size = descriptor.min_inner_size;
    }
    gtk_window_set_resizable(window, descriptor.resizable);
    gtk_window_set_decorated(window, descriptor.decorations);
    gtk_window_set_keep_above(window, descriptor.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, descriptor.skip_taskbar);
    // The pager hint follows the same skip_taskbar flag.
    gtk_window_set_skip_pager_hint(window, descriptor.skip_taskbar);
    gtk_window_set_focus_on_map(window, descriptor.focus);
    if (descriptor.position)
        gtk_window_move(window, descriptor.position->x, descriptor.position->y);
    else
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // The RGBA visual is used only when the screen offers one. App-paintable makes on_realize
    // clear the X background.
    if (descriptor.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(record.window)))
            gtk_widget_set_visual(record.window, visual);
        gtk_widget_set_app_paintable(record.window, TRUE);
    }

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    if (descriptor.transparent) {
        // Clear from the first paint, before the page's own styles have come.
        WebKitUserStyleSheet* clear = webkit_user_style_sheet_new("html, body { background: transparent !important; }",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(manager, clear);
        webkit_user_style_sheet_unref(clear);
    }
    // A view related to the first one shares its web process (about 100 MiB less per window);
    // each keeps its own content manager, so the bridge still knows which window called.
    // The policy is given at construction: changing it on a view whose process runs ends
    // that process.
    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // No page plays sound (the cue tones are nolu's own): an audio output of WebKit's waits for
    // the sound server on the page's thread, and one that outlived a server restart froze the page.
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    // Without GL compositing, hardware acceleration is turned off for this view.
    if (!draws_with_gl_compositing(descriptor.transparent))
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (WebKitWebView* first = shared_process_view())
        record.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings", settings,
            "user-content-manager", manager, "is-controlled-by-automation", automation_enabled(), nullptr));
    else
        record.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context,
            "settings", settings, "user-content-manager", manager, "is-controlled-by-automation",
            automation_enabled(), nullptr));
    // The bridge is attached while this function still holds its own reference to the manager.
    attach_bridge(record, manager);
    g_object_unref(manager);  // the view holds it
    if (descriptor.transparent) {
        GdkRGBA clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(record.view, &clear);
    }
    // Dropped text reaches the page; dropped files and addresses are taken by nobody.
    g_signal_connect(record.view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(record.view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    gtk_container_add(GTK_CONTAINER(record.window), GTK_WIDGET(record.view));

    // Each handler receives the record's address, which is valid until on_destroy frees it.
    g_signal_connect(record.window, "realize", G_CALLBACK(on_realize), &record);
    g_signal_connect(record.window, "map-event", G_CALLBACK(on_map_event), &record);
    g_signal_connect(record.window, "delete-event", G_CALLBACK(on_delete), &record);
    g_signal_connect(record.window, "destroy", G_CALLBACK(on_destroy), &record);
    g_signal_connect(record.view, "decide-policy", G_CALLBACK(on_decide_policy), &record);
    g_signal_connect(record.view, "create", G_CALLBACK(on_create), &record);
    g_signal_connect(record.view, "load-changed", G_CALLBACK(on_load_changed), &record);
    g_signal_connect(record.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &record);
    handle_script_dialogs(record.view);

    // Added before loading, so find_window and shared_process_view already see this window.
    shell.windows.push_back(std::move(owned));
    webkit_web_view_load_uri(record.view, page_uri(descriptor.page).c_str());
    // A fixed-size window ignores its default size and takes the view's natural size (200 × 200).
    if (!descriptor.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(record.view), descriptor.inner_size.width, descriptor.inner_size.height);
    gtk_widget_show(GTK_WIDGET(record.view));
    // A hidden window still exists on the display from the start, unmapped.
    if (descriptor.visible) gtk_widget_show(record.window);
    else gtk_widget_realize(record.window);
    return {};
}

void destroy_all_windows() {
    // Each destroy removes the last record through on_destroy, so the list shrinks and the loop
    // ends.
    while (!state().windows.empty()) {
        GtkWidget* window = state().windows.back()->window;
        gtk_widget_destroy(window);  // "destroy" removes the record
    }
}

// Off the main thread this answers false rather than an error.
bool has_window(std::string_view label) { return is_main_thread() && find_window(label) != nullptr; }

std::vector<std::string> window_labels() {
    std::vector<std::string> labels;
    // Off the main thread the list is empty, just as when no window exists.
    if (!is_main_thread()) return labels;
    for (auto const& record : state().windows) labels.push_back(record->label);
    return labels;
}

Result<void> show_window(std::string const& label) {
    return window_operation(label, [](WindowRecord& record) { gtk_widget_show(record.window); });
}

Result<void> hide_window(std::string const& label) {
    return window_operation(label, [](WindowRecord& record) { gtk_widget_hide(record.window); });
}

Result<void> focus_window(std::string const& label) {
    return window_operation(label, [](WindowRecord& record) {
        gtk_window_present_with_time(GTK_WINDOW(record.window), GDK_CURRENT_TIME);
    });
}

Result<void> unminimize_window(std::string const& label) {
    return window_operation(label, [](WindowRecord& record) { gtk_window_deiconify(GTK_WINDOW(record.window)); });
}

Result<void> set_always_on_top(std::string const& label, bool on_top) {
    return window_operation(label, [on_top](WindowRecord& record) {
        gtk_window_set_keep_above(GTK_WINDOW(record.window), on_top);
    });
}

Result<void> set_outer_position(std::string const& label, Position physical) {
    return window_operation(label, [physical](WindowRecord& record) {
        // Physical pixels are divided by the scale, with 1 as the floor. Integer division
        // truncates: x 301 at scale 2 moves to logical 150, which outer_position reads back as
        // 300.
        int const scale = std::max(1, scale_of(record));
        gtk_window_move(GTK_WINDOW(record.window), physical.x / scale, physical.y / scale);
    });
}

Result<void> set_ignore_pointer(std::string const& label, bool ignore) {
    return window_operation(label, [ignore](WindowRecord& record) {
        // The flag is stored so that later realize and map events reapply the same shape.
        record.ignores_pointer = ignore;
        apply_input_shape(record);
    });
}

Result<bool> is_window_visible(std::string const& label) {
    if (!is_main_thread()) return not_main_thread();
    auto* record = find_window(label);
    if (!record) return no_window(label);
    return static_cast<bool>(gtk_widget_get_visible(record->window));
}

Result<Position> outer_position(std::string const& label) {
    if (!is_main_thread()) return not_main_thread();
    auto* record = find_window(label);
    if (!record) return no_window(label);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(record->window), &x, &y);
    int const scale = scale_of(*record);
    // Logical position times scale gives physical pixels, the inverse of set_outer_position.
    return Position { x * scale, y * scale };
}

Result<Size> inner_size(std::string const& label) {
    if (!is_main_thread()) return not_main_thread();
    auto* record = find_window(label);
    if (!record) return no_window(label);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(record->window), &width, &height);
    int const scale = scale_of(*record);
    return Size { width * scale, height * scale };
}

Result<Size> min_inner_size(std::string const& label) {
    if (!is_main_thread()) return not_main_thread();
    auto* record = find_window(label);
    if (!record) return no_window(label);
    int const scale = scale_of(*record);
    // A window created without a minimum size reports 0 × 0.
    Size const size = record->min_inner_size.value_or(Size {});
    return Size { size.width * scale, size.height * scale };
}

std::vector<Monitor> available_monitors() {
    std::vector<Monitor> monitors;
    if (!is_main_thread()) return monitors;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) monitors.push_back(monitor_of(monitor));
    return monitors;
}

Result<std::optional<Monitor>> primary_monitor() {
    if (!is_main_thread()) return not_main_thread();
    GdkDisplay* display = gdk_display_get_default();
    // A missing display is an error. A display without a primary monitor gives an empty result.
    if (!display) return Error { "ディスプレイがありません" };
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::optional<Monitor> {};
    return std::optional<Monitor> { monitor_of(monitor) };
}

Result<std::optional<Monitor>> current_monitor(std::string const& label) {
    if (!is_main_thread()) return not_main_thread();
    auto* record = find_window(label);
    if (!record) return no_window(label);
    GdkWindow* gdk_window = gtk_widget_get_window(record->window);
    // A window that was never realized has no GdkWindow, so it has no monitor.
    if (!gdk_window) return std::optional<Monitor> {};
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
    if (!monitor) return std::optional<Monitor> {};
    return std::optional<Monitor> { monitor_of(monitor) };
}

Result<std::optional<Monitor>> monitor_from_point(double x, double y) {
    if (!is_main_thread()) return not_main_thread();
    // Coordinates are physical pixels. Each monitor is a half-open rectangle, and the first one
    // that contains the point wins. A monitor at x 0 with width 1920 holds x 1919.5 but not x
    // 1920.
    if (!std::isfinite(x) || !std::isfinite(y)) return std::optional<Monitor> {};
    for (auto const& monitor : available_monitors()) {
        bool const inside = x >= monitor.x && y >= monitor.y && x < double(monitor.x) + monitor.width
            && y < double(monitor.y) + monitor.height;
        if (inside) return std::optional<Monitor> { monitor };
    }
    return std::optional<Monitor> {};
}

Result<PointerPosition> pointer_position() {
    if (!is_main_thread()) return not_main_thread();
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Error { "ポインタがありません" };
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    int scale = 1;
    // The scale comes from the monitor under the logical point. A pointer at logical (500, 300) on
    // a scale-2 monitor reports (1000, 600); with no monitor found, the scale stays 1.
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) scale = gdk_monitor_get_scale_factor(monitor);
    return PointerPosition { double(x) * scale, double(y) * scale };
}

}
