// The smallest WebKitGTK program that does the same: one window, a page from a custom scheme
// whose one line of script posts a message.
#include "measure.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

// The whole page served for each request on the custom scheme: one script that posts an empty
// message to the handler registered as "bench", so on_message runs once the page's first script
// has executed.
constexpr char const PAGE[] = "<script>webkit.messageHandlers.bench.postMessage('')</script>";

void serve(WebKitURISchemeRequest* request, gpointer) {
    // The stream reads the static PAGE in place with no destroy function, and the same strlen is
    // passed to finish as the stream's length.
    GInputStream* stream = g_memory_input_stream_new_from_data(PAGE, std::strlen(PAGE), nullptr);
    webkit_uri_scheme_request_finish(request, stream, std::strlen(PAGE), "text/html");
    g_object_unref(stream);
}

// Set on the first message, so later messages neither print again nor add another timer.
bool reported = false;

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    if (reported) return;
    reported = true;
    std::printf("first_call_ns=%lld\n", static_cast<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count()));
    std::fflush(stdout);
    // Memory is read 500 ms after the first message, as in the shell program; the callback then
    // ends gtk_main, so main returns 0.
    g_timeout_add(500, [](gpointer) -> gboolean {
        bench::print_result();
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "bench");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
    // The view gets the context that holds the "bench" scheme and the manager that delivers the
    // messages.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
