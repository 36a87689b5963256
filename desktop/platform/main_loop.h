#pragma once
// Handing work to the GTK main loop from any thread.
//
// GTK and WebKit may be used only on the thread that runs the main loop. Code on the run time's
// threads that needs them (the clipboard, file dialogs, events to the page) posts a function
// here. Nothing that holds a state lock may wait for the main loop: sync commands run on the main
// thread and take those locks themselves.
#include <functional>

namespace quillnest::platform {

// Queues `fn` to run once on the default main context. Safe from any thread, including the main
// thread itself (it then runs on a later iteration, never inside this call). Functions posted
// after the loop has stopped never run; they are destroyed with the context.
void post_to_main_loop(std::function<void()> fn);

}  // namespace quillnest::platform
