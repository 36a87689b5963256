#pragma once

// Copying a secret to the clipboard and clearing it again.
//
// ClipboardWriter is what the commands (copy_field, copy_generated) and the browser handler use;
// the program's implementation is the GTK clipboard in desktop/platform, tests use their own. A
// copy places the text marked as a secret (so clipboard managers keep it out of their history)
// and clears it after the given seconds if the clipboard still holds exactly that text.
//
// A writer may wait for the GTK main loop. So no caller may hold a state lock while it copies:
// sync commands run on the main thread and take those locks, and the two would wait on each other.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/secret.h"

namespace quillnest::state {

inline constexpr std::string_view kClipboardFailureText = "Couldn't use the clipboard.";

// The copy failed; nothing of the text is left on the clipboard.
struct ClipboardError {
    std::string text() const { return std::string(kClipboardFailureText); }
    friend bool operator==(const ClipboardError&, const ClipboardError&) = default;
};

class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;

    // Places the text (taken, and wiped when no longer needed) and schedules its clearing after
    // clear_after_seconds. A failure leaves no trace of the text on the clipboard.
    virtual std::expected<void, ClipboardError> copy_with_clear(
        SecretString text, std::uint32_t clear_after_seconds) = 0;
};

// The steps of a copy on a clipboard's own thread. A platform where placing and marking are one
// operation marks in place_text and answers true from mark_secret.
class ClipboardSteps {
public:
    virtual ~ClipboardSteps() = default;

    // Offers the text. False when the clipboard could not be taken.
    virtual bool place_text(const SecretString& text) = 0;
    // Marks what is offered as a secret for clipboard managers.
    virtual bool mark_secret() = 0;
    // Arranges for the text to be cleared after the seconds if the clipboard still holds it.
    virtual bool clear_later(const SecretString& text, std::uint32_t seconds) = 0;
    // Empties the clipboard now if it still holds what we placed.
    virtual void clear_now() = 0;
};

// The copy every clipboard makes: place, mark, schedule the clearing. A failure after the text was
// placed empties the clipboard again, so a secret is never left there unmarked or uncleared.
std::expected<void, ClipboardError> copy_secret(ClipboardSteps& steps, const SecretString& text,
                                                std::uint32_t clear_after_seconds);

}  // namespace quillnest::state
