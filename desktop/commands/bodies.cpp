#include "commands/bodies.h"

#include <ctime>
#include <utility>

#include "common/utf8.h"
#include "generator/generator.h"
#include "state/state_view.h"
#include "strength/strength.h"

namespace quillnest::commands {

namespace {

Answer internal_failure() {
    return failure(std::string(shell::kInternalErrorText));
}

// The clipboard time in force; the guard is dropped before anyone copies.
std::uint32_t clipboard_seconds(state::Core& core) {
    return core.inner()->settings.clipboard_clear_seconds;
}

// Copies a secret with the clipboard time of this moment and answers that number of seconds.
Answer copy_with_clear(const CommandContext& context, SecretString text) {
    if (!context.app.clipboard)
        return internal_failure();
    const std::uint32_t seconds = clipboard_seconds(*context.core);
    if (auto copied = context.app.clipboard->copy_with_clear(std::move(text), seconds); !copied)
        return failure(copied.error().text());
    return json_answer(json::Json(seconds));
}

platform::FileFilter filter(std::string_view name, std::span<const std::string_view> extensions) {
    platform::FileFilter out{std::string(name), {}};
    for (std::string_view extension : extensions) {
        if (!extension.empty())
            out.extensions.emplace_back(extension);
    }
    return out;
}

// Shows the dialog and answers the call when it closes.
void show_dialog(const CommandContext& context, platform::FileDialogRequest request, Reply reply) {
    if (!context.app.dialogs) {
        reply(internal_failure());
        return;
    }
    context.app.dialogs->show(std::move(request), [reply](std::optional<std::string> path) {
        reply(chosen_path_answer(path));
    });
}

}  // namespace

// ---- Fixed values ------------------------------------------------------------------------------

std::string couldnt_open_browser_text(std::string_view error) {
    return "Couldn't open the browser: " + std::string(error);
}

std::optional<platform::FileDialogRequest> pick_file_request(std::string_view purpose) {
    for (const PickPurpose& known : kPickPurposes) {
        if (known.purpose == purpose) {
            return platform::FileDialogRequest{platform::FileDialogRequest::Kind::open,
                                               std::string(known.title),
                                               filter(known.filter_name, known.extensions),
                                               {}};
        }
    }
    return std::nullopt;
}

std::string backup_file_name(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    char date[16] = "";
    if (::localtime_r(&seconds, &local) == nullptr ||
        std::strftime(date, sizeof date, "%Y-%m-%d", &local) == 0) {
        // Only a time far outside any calendar gets here; the user can still name the file.
        return "Quillnest Backup." + std::string(kBackupExtension);
    }
    return "Quillnest Backup " + std::string(date) + "." + std::string(kBackupExtension);
}

platform::FileDialogRequest backup_destination_request(std::chrono::system_clock::time_point now) {
    const std::array<std::string_view, 1> extensions = {kBackupExtension};
    return {platform::FileDialogRequest::Kind::save, std::string(kBackupDialogTitle),
            filter(kBackupFilterName, extensions), backup_file_name(now)};
}

Answer chosen_path_answer(const std::optional<std::string>& path) {
    if (!path)
        return null_answer();
    // Turned into text with U+FFFD the path would name another file, which a backup would then
    // create: refuse it instead.
    if (!utf8::is_valid(*path))
        return failure(std::string(kUnusableFileNameText));
    return json_answer(json::Json(*path));
}

// ---- Bodies ------------------------------------------------------------------------------------

Answer get_state(const CommandContext& context, Args&) {
    const std::string text = state::state_view_to_json(context.core->state_view());
    return JsonText{ZeroingString(text.data(), text.size())};
}

Answer activity(const CommandContext& context, Args&) {
    context.core->record_activity();
    return null_answer();
}

Answer dismiss_notice(const CommandContext& context, Args&) {
    context.core->dismiss_notice();
    return null_answer();
}

Answer lock(const CommandContext& context, Args&) {
    context.core->lock();
    return null_answer();
}

Answer copy_generated(const CommandContext& context, Args& args) {
    auto password = args.required("password", text_arg);
    if (!password)
        return failure(std::move(password).error());
    return copy_with_clear(context, std::move(*password));
}

Answer generate_password(const CommandContext&, Args& args) {
    auto kind = args.required("kind", kind_arg);
    if (!kind)
        return failure(std::move(kind).error());
    // Both option records are read whatever the kind: a malformed one fails the call.
    auto password = args.optional("password", password_options_arg);
    if (!password)
        return failure(std::move(password).error());
    auto passcode = args.optional("passcode", passcode_options_arg);
    if (!passcode)
        return failure(std::move(passcode).error());

    auto made = *kind == generator::Kind::password
                    ? generator::make_password(password->value_or(generator::PasswordOptions{}))
                    : generator::make_passcode(passcode->value_or(generator::PasscodeOptions{}));
    if (!made)
        return failure(made.error().text());
    return json_answer(json::Json(made->view()));
}

Answer password_strength(const CommandContext&, Args& args) {
    auto password = args.required("password", text_arg);
    if (!password)
        return failure(std::move(password).error());
    const StrengthRating rating = rate_password(password->view(), kStrengthUserWords);
    return json_answer(to_json(rating));
}

Answer cancel_pending(const CommandContext& context, Args&) {
    context.core->cancel_pending();
    return null_answer();
}

Answer reset_mode(const CommandContext& context, Args&) {
    return void_answer(context.core->reset_mode());
}

Answer set_preferences(const CommandContext& context, Args& args) {
    state::Preferences preferences;
    auto idle = args.optional("idle", u32_arg);
    if (!idle)
        return failure(std::move(idle).error());
    auto clipboard = args.optional("clipboard", u32_arg);
    if (!clipboard)
        return failure(std::move(clipboard).error());
    auto browser = args.optional("browser", bool_arg);
    if (!browser)
        return failure(std::move(browser).error());
    auto updates = args.optional("updates", bool_arg);
    if (!updates)
        return failure(std::move(updates).error());
    preferences.idle_lock_minutes = *idle;
    preferences.clipboard_clear_seconds = *clipboard;
    preferences.browser_integration = *browser;
    preferences.auto_update_check = *updates;
    return void_answer(context.core->set_preferences(preferences));
}

Answer finish_browser_step(const CommandContext& context, Args&) {
    return void_answer(context.core->finish_browser_step());
}

void pick_file(const CommandContext& context, Args& args, Reply reply) {
    auto purpose = args.required("purpose", text_arg);
    if (!purpose) {
        reply(failure(std::move(purpose).error()));
        return;
    }
    auto request = pick_file_request(purpose->view());
    if (!request) {
        reply(null_answer());
        return;
    }
    show_dialog(context, std::move(*request), std::move(reply));
}

void pick_backup_destination(const CommandContext& context, Args&, Reply reply) {
    show_dialog(context, backup_destination_request(std::chrono::system_clock::now()),
                std::move(reply));
}

}  // namespace quillnest::commands
