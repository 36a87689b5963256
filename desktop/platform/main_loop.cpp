/*
 * Runs posted functions once on GLib's default main context as idle sources; each function lives
 * on the heap until GLib destroys its source.
 */
#include "platform/main_loop.h"

#include <glib.h>

#include <memory>

namespace quillnest::platform {

namespace {

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, whether or not the function ran.
void destroy_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main_loop(std::function<void()> fn) {
    auto owned = std::make_unique<std::function<void()>>(std::move(fn));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, owned.release(), destroy_posted);
}

}  // namespace quillnest::platform
