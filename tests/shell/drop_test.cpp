// Drops onto a web view, from a drag source of the test's own moved by XTest as a user's
// pointer would: text lands in the page, files and addresses are refused before the view.
#include "harness.h"

#include "shell/shell_testing.h"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/XTest.h>

namespace nolu::test {
namespace {

using shell::Json;

// State for one drag case, shared by the GTK signal handlers below and the steps that poll it.
// Only the handlers set the flags, and they only ever set them to true, so a step reads each flag
// as "has this happened yet".
struct DragSource {
    std::string target;  // the one target the drag offers
    std::string data;
    GtkWidget* window = nullptr;
    // Filled by drag-begin. A non-null context is how the threshold step knows GTK has actually
    // started the drag.
    GdkDragContext* context = nullptr;
    bool mapped = false;
    bool pressed = false;
    bool ended = false;
    // Set by drag-failed. The refusal test expects it to be set and the text test expects it
    // clear.
    bool failed = false;
};

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer data) {
    static_cast<DragSource*>(data)->context = context;
}

// Hands over the source's bytes as 8-bit units, tagged with whatever target the destination asked
// for. Only one target is offered, so that is always source.target.
void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
    auto const& source = *static_cast<DragSource*>(data);
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
        reinterpret_cast<guchar const*>(source.data.data()), static_cast<gint>(source.data.size()));
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer data) {
    static_cast<DragSource*>(data)->failed = true;
    return TRUE;  // no snap-back animation
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer data) { static_cast<DragSource*>(data)->ended = true; }

// Marks the source window as mapped. The press step waits for this as well as for centre_of's own
// mapped check.
gboolean on_source_mapped(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<DragSource*>(data)->mapped = true;
    return FALSE;
}

// Records that the event box really received the faked press. Returning FALSE lets GTK's
// drag-source handling see the same event.
gboolean on_source_pressed(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<DragSource*>(data)->pressed = true;
    return FALSE;
}

// Builds a 100×100 toplevel at (20,20) whose event box starts a drag on button 1, offering only
// source.target, for copy or move. Every handler gets &source, so the DragSource must stay at its
// address for as long as the window lives.
GtkWidget* make_source_window(DragSource& source) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag-source");
    gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
    gtk_window_move(GTK_WINDOW(window), 20, 20);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry entry { const_cast<char*>(source.target.c_str()), 0, 0 };
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &entry, 1, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), &source);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), &source);
    g_signal_connect(box, "drag-failed", G_CALLBACK(on_drag_failed), &source);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), &source);
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_source_pressed), &source);
    g_signal_connect(window, "map-event", G_CALLBACK(on_source_mapped), &source);
    gtk_widget_show_all(window);
    return window;
}

// Returns the last toplevel whose title matches, or null if none does. test_window sets each title
// to its label, which is how the page window "main" is found here.
GtkWidget* toplevel_titled(char const* title) {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = all; item; item = item->next)
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title) == 0) found = GTK_WIDGET(item->data);
    g_list_free(all);
    return found;
}

// The centre of a mapped toplevel in root coordinates.
std::optional<std::pair<int, int>> centre_of(GtkWidget* window) {
    if (!window || !gtk_widget_get_mapped(window)) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    // For example, a window with its origin at (400,200) and an allocation of 320×240 gives a
    // centre of (560,320).
    return std::pair { x + gtk_widget_get_allocated_width(window) / 2, y + gtk_widget_get_allocated_height(window) / 2 };
}

// Motion steps (20 ms apart at least) over the page without an accepted action before the drop.
constexpr int REFUSAL_WAIT_STEPS = 150;

// What one drag case left behind, collected after the page has answered the flush.
struct DropOutcome {
    bool drag_failed = false;
    std::optional<Json> text;       // the textarea's value after the drop
    std::optional<Json> page_drop;  // data types of a drop the page saw
    // Counted for this case alone, as the difference from the global refusal count taken just
    // before the press.
    std::uint64_t refused_navigations = 0;
    std::string uri_after;
};

// Drags each source in turn from a window of its own onto the middle of the page, drops it
// there and waits until the page has handled everything the drop caused. One shell run.
std::vector<DropOutcome> drop_onto_page(std::vector<DragSource>& sources) {
    // The page fills itself with a textarea so a drop near the centre lands in it. It reports the
    // text on each input and, in the capture phase, the data types of any drop it sees. It answers
    // each "flush" event with a "flushed" command, which gives the test one round trip through the
    // page after each drop.
    std::string const script = R"(
import { invoke, listen, report } from "/bridge.js";
document.body.style.margin = "0";
const area = document.createElement("textarea");
area.style.cssText = "position:fixed;left:0;top:0;width:100%;height:100%;border:0";
document.body.appendChild(area);
area.addEventListener("input", () => report("text", area.value));
document.addEventListener("drop", (event) => report("drop", [...event.dataTransfer.types]), true);
await listen("flush", () => invoke("flushed"));
await invoke("page_ready");
)";
    ShellHarness harness;
    // ready becomes true when the page's script has loaded. flushed counts round trips, one per
    // finished case, so case i waits until flushed exceeds i.
    bool ready = false;
    int flushed = 0;
    harness.commands = [&](shell::Invocation& invocation) {
        if (invocation.command == "page_ready") ready = true;
        else if (invocation.command == "flushed") ++flushed;
        else return false;
        invocation.responder.resolve(nullptr);
        return true;
    };
    shell::WindowDescriptor window = test_window("main");
    // Places the page window well away from the source windows at (20,20), so a drop on the page
    // never lands on a source.
    window.position = shell::Position { 400, 200 };
    shell::Config config;
    config.windows = { window };
    config.assets = make_test_assets(test_page_files(script));

    std::vector<DropOutcome> outcomes(sources.size());
    Display* display = nullptr;
    // from, to, wiggle and refused_before are shared by all cases and reset at each press. This
    // works only because the cases run strictly one after another.
    std::pair<int, int> from, to;
    int wiggle = 0;
    std::uint64_t refused_before = 0;
    // Index of the first report in harness.reports() not yet given to a case. Each case therefore
    // takes only the reports that arrived since the previous case ended.
    std::size_t reports_seen = 0;
    // Moves the X pointer to root coordinates, then flushes so the server has the event before the
    // next 20 ms tick.
    auto move = [&](int x, int y) {
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XFlush(display);
    };
    std::string reached = "start";  // the last step reached, for the failure message
    // The first step waits for the page's page_ready and opens the X connection used for all faked
    // input. Each case's steps are appended after it.
    std::vector<std::function<bool()>> steps { [&] {
        if (!ready) return false;
        display = XOpenDisplay(nullptr);
        return display != nullptr;
    } };
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Each step binds its own case, not the loop's variables.
        DragSource* const case_source = &sources[i];
        DropOutcome* const case_outcome = &outcomes[i];
        // Nine steps per case. Steps polls each one every 20 ms until it returns true, then moves
        // on to the next.
        std::vector<std::function<bool()>> one {
            [&, &source = *case_source, &outcome = *case_outcome] {
                reached = source.target + ": source window";
                source.window = make_source_window(source);
                return true;
            },
            [&, &source = *case_source, &outcome = *case_outcome] {
                // Waits until the source window is mapped and both windows have a centre. It then
                // records the start and end points and snapshots the refusal count before any drag
                // input, moves onto the source and presses button 1.
                auto source_centre = centre_of(source.window);
                auto page_centre = centre_of(toplevel_titled("main"));
                if (!source.mapped || !source_centre || !page_centre) return false;
                reached = source.target + ": press";
                from = *source_centre;
                to = *page_centre;
                refused_before = shell::testing::refused_navigation_count();
                wiggle = 0;
                move(from.first, from.second);
                XTestFakeButtonEvent(display, 1, True, CurrentTime);
                XFlush(display);
                return true;
            },
            [&, &source = *case_source] {  // a press that came before the window manager settled is pressed again
                if (source.pressed) {
                    wiggle = 0;
                    return true;
                }
                // On every tenth tick without a seen press (at least 200 ms apart), it releases
                // the button. It re-reads the source's centre in case the window manager moved the
                // window, then presses again.
                if (++wiggle % 10 == 0) {
                    XTestFakeButtonEvent(display, 1, False, CurrentTime);
                    if (auto centre = centre_of(source.window)) from = *centre;
                    move(from.first, from.second);
                    XTestFakeButtonEvent(display, 1, True, CurrentTime);
                    XFlush(display);
                }
                return false;
            },
            [&, &source = *case_source, &outcome = *case_outcome] {  // past the drag threshold, a few pixels at a time
                // Moves right 4 pixels per tick from the press point (4, 8, 12 and so on, since
                // the press was seen with wiggle reset to 0) until drag-begin has set the context.
                move(from.first + 4 * ++wiggle, from.second);
                reached = source.target + ": drag threshold";
                return source.context != nullptr;
            },
            [&, &source = *case_source, &outcome = *case_outcome] {  // over the page until the drag has found it
                // Alternates x by one pixel so that every tick is a real motion event. The step is
                // done once GTK's drag context names the page's toplevel window as its
                // destination. wiggle is then reset so the next step can count its own ticks.
                move(to.first + (++wiggle % 2), to.second);
                reached = source.target + ": over the page";
                GdkWindow* over = gdk_drag_context_get_dest_window(source.context);
                if (!over || over != gtk_widget_get_window(toplevel_titled("main"))) return false;
                wiggle = 0;
                return true;
            },
            [&, &source = *case_source] {
                // A release before the view has answered cancels the drag whatever the view would
                // do, and a busy web process answers late: wait for an action it accepts, and
                // judge a refusal only after it had a few seconds to accept.
                move(to.first + (++wiggle % 2), to.second);
                reached = source.target + ": the view's answer";
                // Proceeds as soon as the view has selected an action. Otherwise it proceeds after
                // 150 ticks (at least 3 seconds) with none; only then is the drag treated as
                // refused.
                return gdk_drag_context_get_selected_action(source.context) != 0 || wiggle >= REFUSAL_WAIT_STEPS;
            },
            [&, &source = *case_source, &outcome = *case_outcome] {
                move(to.first, to.second + 1);
                // If an action was selected, this release is the drop; otherwise the drag ends as
                // a failure.
                XTestFakeButtonEvent(display, 1, False, CurrentTime);
                XFlush(display);
                return true;
            },
            [&, &source = *case_source, &outcome = *case_outcome] {
                reached = source.target + ": dropped";
                // drag-end comes after either outcome, so failed is settled once ended is seen.
                // Only then is the page asked to flush.
                if (!source.ended) return false;
                reached = source.target + ": flush";
                shell::app_handle().emit("flush");
                return true;
            },
            [&, i, &source = *case_source, &outcome = *case_outcome] {
                // flushed counts every case so far, so zero-based case i needs i+1 round trips.
                // For example, the second case waits for flushed to reach 2.
                if (flushed <= static_cast<int>(i)) return false;
                outcome.drag_failed = source.failed;
                outcome.refused_navigations = shell::testing::refused_navigation_count() - refused_before;
                outcome.uri_after = shell::testing::current_uri("main");
                auto const& reports = harness.reports();
                // Keeps the last text report and the last drop report since the previous case; a
                // later report overwrites an earlier one.
                for (; reports_seen < reports.size(); ++reports_seen) {
                    if (reports[reports_seen].name == "text") outcome.text = reports[reports_seen].value;
                    if (reports[reports_seen].name == "drop") outcome.page_drop = reports[reports_seen].value;
                }
                // The source window is destroyed here; the next case builds a new one.
                gtk_widget_destroy(source.window);
                return true;
            },
        };
        steps.insert(steps.end(), one.begin(), one.end());
    }
    // Steps installs its 20 ms timer here, before run starts the loop. It must stay alive for the
    // whole run because the timer holds its address.
    Steps run_steps(std::move(steps));
    EXPECT_EQ(harness.run(std::move(config), {}, std::chrono::seconds(60)), 0) << "reached " << reached;
    // display stays null if the loop ended before the first step could open it.
    if (display) XCloseDisplay(display);
    return outcomes;
}

TEST(ShellDrops, DroppedTextLandsInThePage) {
    // Non-ASCII text checks that the UTF-8 target arrives in the textarea unchanged.
    std::vector<DragSource> sources { { "text/plain;charset=utf-8", "落とした文字" } };
    DropOutcome const outcome = drop_onto_page(sources).at(0);
    EXPECT_FALSE(outcome.drag_failed);
    EXPECT_EQ(outcome.text, Json("落とした文字"));
    // Taking the text must not have navigated the page anywhere.
    EXPECT_EQ(outcome.uri_after, "nolu://localhost/index.html");
}

TEST(ShellDrops, DroppedFilesAndAddressesOpenNothingAndNavigateNowhere) {
    // A file list and an address target. The view must refuse both before the page sees any drop
    // event.
    std::vector<DragSource> sources {
        { "text/uri-list", "file:///etc/hostname\r\n" },
        { "_NETSCAPE_URL", "http://127.0.0.1:9/\nelsewhere" },
    };
    auto const outcomes = drop_onto_page(sources);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].target);
        auto const& outcome = outcomes[i];
        EXPECT_TRUE(outcome.drag_failed) << "the view took the drop";
        EXPECT_FALSE(outcome.page_drop) << outcome.page_drop->dump();
        EXPECT_FALSE(outcome.text);
        // Zero refusals shows the drop never turned into a navigation request at all, rather than
        // being stopped by the lock.
        EXPECT_EQ(outcome.refused_navigations, 0u) << "the drop tried to navigate";
        EXPECT_EQ(outcome.uri_after, "nolu://localhost/index.html");
    }
}

}
}
