#include "platform/gtk_file_dialogs.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "platform/main_loop.h"

namespace quillnest::platform {

namespace {

// What a shown dialog keeps until its response: the callback to answer.
struct Shown {
    FileDialogDone done;
};

// The program's window, when it has one, so the dialog is modal to it.
GtkWindow* parent_window() {
    GApplication* application = g_application_get_default();
    if (application == nullptr || !GTK_IS_APPLICATION(application))
        return nullptr;
    return gtk_application_get_active_window(GTK_APPLICATION(application));
}

void forget(gpointer user, GClosure*) {
    delete static_cast<Shown*>(user);
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer user) {
    // Taken out first: dropping the dialog below drops what it keeps, Shown included.
    FileDialogDone done = std::move(static_cast<Shown*>(user)->done);
    if (!done)
        return;  // answered already; the dialog's reference went with that answer
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        // NULL when the chosen entry is not a local file (a network location, say).
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = std::string(name);
            g_free(name);
        }
    }
    g_object_unref(dialog);
    try {
        done(std::move(path));
    } catch (...) {
        // The answer's owner answers for itself when its callback fails.
    }
}

void show_now(const FileDialogRequest& request, FileDialogDone done) {
    const bool save = request.kind == FileDialogRequest::Kind::save;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), parent_window(),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);

    gtk_file_chooser_add_filter(chooser, new_file_filter(request.filter));

    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    }

    // The dialog keeps Shown until it is finalized, answered or not; a dialog dropped without a
    // response drops its callback, whose owner then answers for itself.
    auto shown = std::make_unique<Shown>(Shown{std::move(done)});
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), shown.release(), forget,
                          GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

GtkFileFilter* new_file_filter(const FileFilter& filter) {
    GtkFileFilter* out = gtk_file_filter_new();
    gtk_file_filter_set_name(out, filter.name.c_str());
    for (const std::string& extension : filter.extensions)
        gtk_file_filter_add_pattern(out, extension_pattern(extension).c_str());
    return out;
}

void GtkFileDialogs::show(FileDialogRequest request, FileDialogDone done) {
    post_to_main_loop([request = std::move(request), done = std::move(done)]() mutable {
        show_now(request, std::move(done));
    });
}

}  // namespace quillnest::platform
