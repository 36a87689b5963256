#pragma once
// The paint probe both start-up programs share: when the page holds `ready_selector`, wait two
// animation frames (the frame is then on screen), print "painted" on standard output and, unless
// told to stay, end the process.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillnest::bench {

inline void probe_first_paint(WebKitWebView* view, const char* ready_selector,
                              bool end = true) {
    std::string script =
        "return await new Promise((done) => { const check = () => {"
        " if (document.querySelector(selector)) requestAnimationFrame(() =>"
        " requestAnimationFrame(() => done(true))); else setTimeout(check, 1); }; check(); });";
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "selector", g_variant_new_string(ready_selector));
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer end) {
            std::printf("painted\n");
            std::fflush(stdout);
            if (end != nullptr)
                std::_Exit(0);
        },
        end ? view : nullptr);
}

}  // namespace quillnest::bench
