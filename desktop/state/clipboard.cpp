/*
 * Runs a copy as place, mark, then schedule the clearing; a failed placing answers at once, and a
 * later failure empties the clipboard before answering.
 */
#include "state/clipboard.h"

namespace quillnest::state {

std::expected<void, ClipboardError> copy_secret(ClipboardSteps& steps, const SecretString& text,
                                                std::uint32_t clear_after_seconds) {
    if (!steps.place_text(text))
        return std::unexpected(ClipboardError{});
    if (!steps.mark_secret() || !steps.clear_later(text, clear_after_seconds)) {
        steps.clear_now();
        return std::unexpected(ClipboardError{});
    }
    return {};
}

}  // namespace quillnest::state
