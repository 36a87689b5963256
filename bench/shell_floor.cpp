// The floor for the desktop program's start-up: a bare WebKitGTK window of the same size showing
// a one-line page from a custom scheme, and nothing else. With --stay it prints "painted" and keeps
// running (the memory benchmark reads its processes); otherwise it ends at the first paint.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "shell_paint_probe.h"

namespace {

constexpr char kPage[] = "<!doctype html><p id=\"x\">Quillnest</p>";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

bool stay = false;

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        quillnest::bench::probe_first_paint(view, "#x", !stay);
    }
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    stay = argc > 1 && std::string_view(argv[1]) == "--stay";
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "floor");
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    webkit_web_view_load_uri(view, "floor://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
}
