#include "platform/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/main_loop.h"

namespace quillnest::platform {

namespace {

constexpr guint kTextInfo = 1;
constexpr guint kHintInfo = 2;
constexpr char kHintTarget[] = "x-kde-passwordManagerHint";
constexpr char kHintValue[] = "secret";

// What we offer while we own the clipboard. Main thread only.
struct Offer {
    SecretString text;
};

// The offer GTK holds for us, or nullptr once we no longer own the clipboard. Main thread only.
Offer* g_current_offer = nullptr;

GtkClipboard* clipboard() {
    if (gdk_display_get_default() == nullptr)
        return nullptr;
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

void get_contents(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    const auto* offer = static_cast<const Offer*>(user);
    if (info == kHintInfo) {
        gtk_selection_data_set(data, gdk_atom_intern_static_string(kHintTarget), 8,
                               reinterpret_cast<const guchar*>(kHintValue), sizeof kHintValue - 1);
    } else {
        gtk_selection_data_set_text(data, offer->text.data(),
                                    static_cast<gint>(offer->text.size()));
    }
}

// GTK calls this when another owner takes the clipboard, on our own clear, and when we set new
// contents: the text is wiped with the offer.
void clear_contents(GtkClipboard*, gpointer user) {
    auto* offer = static_cast<Offer*>(user);
    if (g_current_offer == offer)
        g_current_offer = nullptr;
    delete offer;
}

// Runs once, the given time after a copy.
gboolean clear_if_still_ours(gpointer user) {
    const auto* copied = static_cast<const SecretString*>(user);
    if (g_current_offer != nullptr && g_current_offer->text == *copied) {
        if (GtkClipboard* board = clipboard())
            gtk_clipboard_clear(board);
    }
    return G_SOURCE_REMOVE;
}

void drop_copied(gpointer user) { delete static_cast<SecretString*>(user); }

class GtkSteps final : public state::ClipboardSteps {
public:
    bool place_text(const SecretString& text) override {
        GtkClipboard* board = clipboard();
        if (board == nullptr)
            return false;
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, kTextInfo);
        gtk_target_list_add(list, gdk_atom_intern_static_string(kHintTarget), 0, kHintInfo);
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);

        auto offer = std::make_unique<Offer>(Offer{text});
        // Our earlier offer, if any, is cleared (and wiped) inside this call.
        const gboolean placed = gtk_clipboard_set_with_data(board, targets, count, get_contents,
                                                            clear_contents, offer.get());
        gtk_target_table_free(targets, count);
        if (!placed)
            return false;  // GTK ignores the callbacks; the offer is ours to drop
        g_current_offer = offer.release();
        return true;
    }

    // Marked by place_text's single call.
    bool mark_secret() override { return true; }

    bool clear_later(const SecretString& text, std::uint32_t seconds) override {
        auto copied = std::make_unique<SecretString>(text);
        const guint milliseconds = seconds > G_MAXUINT / 1000 ? G_MAXUINT : seconds * 1000;
        g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, clear_if_still_ours,
                           copied.release(), drop_copied);
        return true;
    }

    void clear_now() override {
        if (g_current_offer != nullptr) {
            if (GtkClipboard* board = clipboard())
                gtk_clipboard_clear(board);
        }
    }
};

std::expected<void, state::ClipboardError> copy_on_main(const SecretString& text,
                                                        std::uint32_t seconds) noexcept {
    try {
        GtkSteps steps;
        return state::copy_secret(steps, text, seconds);
    } catch (...) {
        return std::unexpected(state::ClipboardError{});
    }
}

// A copy asked for from another thread. The main loop runs it unless the caller has given up.
class Request {
public:
    Request(SecretString text, std::uint32_t seconds) : text_(std::move(text)), seconds_(seconds) {}

    void run_on_main() {
        {
            std::lock_guard lock(mutex_);
            if (phase_ != Phase::Waiting)
                return;  // withdrawn: the caller was told it failed
            phase_ = Phase::Running;
        }
        auto result = copy_on_main(text_, seconds_);
        text_.wipe();
        {
            std::lock_guard lock(mutex_);
            result_ = result;
            phase_ = Phase::Done;
        }
        done_.notify_all();
    }

    std::expected<void, state::ClipboardError> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, limit, [this] { return phase_ == Phase::Done; })) {
            if (phase_ == Phase::Waiting) {
                phase_ = Phase::Withdrawn;
                text_.wipe();
                return std::unexpected(state::ClipboardError{});
            }
            // The main loop is copying right now; that takes no time to speak of.
            done_.wait(lock, [this] { return phase_ == Phase::Done; });
        }
        return result_;
    }

private:
    enum class Phase { Waiting, Running, Done, Withdrawn };

    std::mutex mutex_;
    std::condition_variable done_;
    Phase phase_ = Phase::Waiting;
    std::expected<void, state::ClipboardError> result_ = std::unexpected(state::ClipboardError{});
    SecretString text_;
    std::uint32_t seconds_;
};

}  // namespace

std::expected<void, state::ClipboardError> GtkClipboardWriter::copy_with_clear(
    SecretString text, std::uint32_t clear_after_seconds) {
    if (g_main_context_is_owner(g_main_context_default())) {
        auto result = copy_on_main(text, clear_after_seconds);
        text.wipe();
        return result;
    }
    auto request = std::make_shared<Request>(std::move(text), clear_after_seconds);
    post_to_main_loop([request] { request->run_on_main(); });
    return request->wait(wait_);
}

}  // namespace quillnest::platform
