// The desktop program as it starts for real (the product's shell, single-instance checks, page
// and policy), with a command table that answers get_state with a locked vault, so the page
// draws its lock screen. When the page has drawn it, the paint probe ends the process.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/main_loop.h"
#include "shell/shell.h"
#include "shell_paint_probe.h"

namespace {

constexpr char kLockedVault[] =
    R"({"app_version":"0.1.5","platform":"linux","onboarded":true,"mode":"vault",)"
    R"("lock":"locked","vault_exists":true,"excel":null,"entry_count":0,)"
    R"("idle_lock_minutes":5,"clipboard_clear_seconds":30,"idle_choices":[1,5,15,30,60,240],)"
    R"("clipboard_choices":[15,30,60,120],"browser_integration":false,)"
    R"("browser_step_done":true,"extensions_seen":[],"auto_update_check":true,)"
    R"("update":{"state":"unknown"},"last_browser":null,"notice":null})";

WebKitWebView* find_view() {
    GList* windows = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* node = windows; node != nullptr && view == nullptr; node = node->next) {
        if (GTK_IS_BIN(node->data)) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
            if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
                view = WEBKIT_WEB_VIEW(child);
            }
        }
    }
    g_list_free(windows);
    return view;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillnest;
    shell::ShellHooks hooks;
    hooks.commands = [](std::string_view name, std::string_view, shell::CommandResponder respond) {
        if (name != "get_state") {
            return false;
        }
        respond({true, kLockedVault});
        platform::post_to_main_loop([] {
            if (WebKitWebView* view = find_view()) {
                bench::probe_first_paint(view, "#app [data-screen=\"locked-vault\"]");
            }
        });
        return true;
    };
    shell::leave(shell::run_desktop(argc, argv, std::move(hooks)));
}
