// The page's alert, confirm and prompt in a dialog with the program's own title; WebKit's
// own box would be titled with the page's address.
#include "internal.h"

#include "core/log.h"

namespace nolu::shell {
namespace {

// One open dialog. The request is answered exactly once: at the first response, or when the
// dialog goes away without one (its window closed under it).
struct OpenDialog {
    WebKitScriptDialog* request = nullptr;  // owned: a reference taken for the dialog's life
    GtkWidget* entry = nullptr;             // borrowed: the prompt's text field, in the dialog
    bool answered = false;
};

void answer(OpenDialog& open, bool accepted) {
    if (open.answered) return;
    open.answered = true;
    switch (webkit_script_dialog_get_dialog_type(open.request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(open.request, accepted);
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        if (accepted) webkit_script_dialog_prompt_set_text(open.request, gtk_entry_get_text(GTK_ENTRY(open.entry)));
        break;
    case WEBKIT_SCRIPT_DIALOG_ALERT: break;
    }
    webkit_script_dialog_close(open.request);  // hands the answer to the page, drops our reference
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    answer(*static_cast<OpenDialog*>(data), response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_dialog_destroy(GtkWidget*, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    answer(*open, false);
    delete open;
}

std::string program_title() {
    auto const& windows = state().config.windows;
    return windows.empty() ? std::string("NOLU") : windows.front().title;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer) {
    try {
        auto const type = webkit_script_dialog_get_dialog_type(request);
        bool const asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
        GtkWidget* parent = gtk_widget_get_toplevel(GTK_WIDGET(view));
        GtkWidget* dialog = gtk_message_dialog_new(GTK_IS_WINDOW(parent) ? GTK_WINDOW(parent) : nullptr,
            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
            webkit_script_dialog_get_message(request));
        gtk_window_set_title(GTK_WINDOW(dialog), program_title().c_str());
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        auto* open = new OpenDialog { webkit_script_dialog_ref(request), nullptr, false };
        if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
            open->entry = gtk_entry_new();
            gtk_entry_set_text(GTK_ENTRY(open->entry), webkit_script_dialog_prompt_get_default_text(request));
            gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
            gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), open->entry, FALSE, FALSE, 0);
            gtk_widget_show(open->entry);
        }
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
        g_signal_connect(dialog, "destroy", G_CALLBACK(on_dialog_destroy), open);
        gtk_widget_show(dialog);
        return TRUE;
    } catch (std::exception const& e) {
        log::warn("[shell] ダイアログを表示できません: {}", e.what());
        return FALSE;  // WebKit's own box then
    }
}

}

void handle_script_dialogs(WebKitWebView* view) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

}
