#pragma once
// The clipboard through GTK 3, for copying secrets.
//
// One gtk_clipboard_set_with_data call offers the UTF-8 text targets together with
// x-kde-passwordManagerHint = "secret", which clipboard managers honour by keeping the text out of
// their history: placing and marking cannot half-succeed. While we own the selection the text
// stays in a wiping buffer; it is wiped when GTK tells us we lost the selection (another program
// copied something) or when we clear it. The clearing runs on the main loop after the chosen
// seconds and empties the clipboard only if we still own it and it still holds that text, so
// copying A and then B leaves B alone at A's time, and whatever another program copied is never
// touched. gtk_clipboard_store is never called and storing is never enabled, so no clipboard
// manager is handed the secret when the program exits.
//
// GTK runs on the main thread only. A call from the main loop's own thread copies at once; a call
// from any other thread is posted to the main loop and waits at most the writer's bounded time. A
// call answered as failed (the main loop busy or stopped) is withdrawn: it never places the text
// later. The caller must not hold a state lock (see state/clipboard.h).
#include <chrono>
#include <cstdint>

#include "state/clipboard.h"

namespace quillnest::platform {

class GtkClipboardWriter final : public state::ClipboardWriter {
public:
    // How long a call from another thread waits for the main loop.
    static constexpr std::chrono::milliseconds kDefaultWait{3000};

    explicit GtkClipboardWriter(std::chrono::milliseconds wait = kDefaultWait) : wait_(wait) {}

    std::expected<void, state::ClipboardError> copy_with_clear(
        SecretString text, std::uint32_t clear_after_seconds) override;

private:
    std::chrono::milliseconds wait_;
};

}  // namespace quillnest::platform
