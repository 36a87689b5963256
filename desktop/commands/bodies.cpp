/*
 * Runs each command's body. A body decodes its arguments from Args, answering the message of the
 * first one that fails, then calls the core, the generator or the strength rating and turns the
 * outcome into an Answer. The helpers at the top convert results: value_answer goes through
 * to_json, count_answer gives a JSON number, and copy_with_clear routes secrets to the clipboard
 * with the current clear time. The fixed-value functions build the file dialogs' requests and the
 * default backup name. pick_file and pick_backup_destination hand their Reply to the dialog
 * service, whose outcome passes through chosen_path_answer.
 */
#include "commands/bodies.h"

#include <ctime>
#include <filesystem>
#include <limits>
#include <span>
#include <utility>

#include "common/utf8.h"
#include "generator/generator.h"
#include "state/state_view.h"
#include "strength/strength.h"

namespace quillnest::commands {

namespace {

// Used when a service the body needs (clipboard, opener or dialogs) is absent from context.app;
// the page gets the shell's generic internal error text.
Answer internal_failure() {
    return failure(std::string(shell::kInternalErrorText));
}

// The clipboard time in force; the guard is dropped before anyone copies.
std::uint32_t clipboard_seconds(state::Core& core) {
    return core.inner()->settings.clipboard_clear_seconds;
}

// Copies a secret with the clipboard time of this moment and answers that number of seconds.
Answer copy_with_clear(const CommandContext& context, SecretString text) {
    // Checked before reading the settings: with no clipboard service the call fails with the
    // internal error text and nothing is copied.
    if (!context.app.clipboard)
        return internal_failure();
    // Read once and used both for the clipboard and for the answer, so the page is told the same
    // time the clipboard was given.
    const std::uint32_t seconds = clipboard_seconds(*context.core);
    if (auto copied = context.app.clipboard->copy_with_clear(std::move(text), seconds); !copied)
        return failure(copied.error().text());
    return json_answer(json::Json(seconds));
}

// Builds a dialog filter from a fixed-size extension array, skipping the empty slots that pad it:
// the excel purpose's {"xlsx","xlsm","xls",""} gives three extensions.
platform::FileFilter filter(std::string_view name, std::span<const std::string_view> extensions) {
    platform::FileFilter out{std::string(name), {}};
    for (std::string_view extension : extensions) {
        if (!extension.empty())
            out.extensions.emplace_back(extension);
    }
    return out;
}

// An operation's value written by to_json, or its message.
template <class T>
Answer value_answer(const std::expected<T, std::string>& result) {
    // Needs a to_json overload for T; the error text goes to the page unchanged.
    if (!result)
        return failure(result.error());
    return json_answer(to_json(*result));
}

// An operation's number, or its message.
Answer count_answer(const std::expected<std::uint64_t, std::string>& result) {
    if (!result)
        return failure(result.error());
    return json_answer(json::Json(*result));
}

// A text the page sent as a file path: its bytes, unchanged.
std::filesystem::path path_of(const SecretString& text) {
    // The text's bytes are copied into a std::string and handed to path as they are, with no
    // encoding conversion here.
    return std::filesystem::path(std::string(text.view()));
}

// Shows the dialog and answers the call when it closes.
void show_dialog(const CommandContext& context, platform::FileDialogRequest request, Reply reply) {
    // With no dialog service the reply is called at once with the internal error, so the call is
    // still answered.
    if (!context.app.dialogs) {
        reply(internal_failure());
        return;
    }
    // The reply is captured by copy because the callback may run after this function has returned.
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
    // A linear search with exact, case-sensitive comparison: "excel" matches, while "Excel" gives
    // nullopt, which pick_file answers with null. The request carries no suggested file name.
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
    // to_time_t drops any fraction of a second; localtime_r then gives the local calendar day, so
    // the name follows the user's time zone rather than UTC.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // Sixteen bytes hold the ten characters of YYYY-MM-DD and the terminator; strftime returns 0
    // when the text would not fit.
    char date[16] = "";
    if (::localtime_r(&seconds, &local) == nullptr ||
        std::strftime(date, sizeof date, "%Y-%m-%d", &local) == 0) {
        // Only a time far outside any calendar gets here; the user can still name the file.
        return "Quillnest Backup." + std::string(kBackupExtension);
    }
    return "Quillnest Backup " + std::string(date) + "." + std::string(kBackupExtension);
}

platform::FileDialogRequest backup_destination_request(std::chrono::system_clock::time_point now) {
    // Offers the single backup extension and suggests the dated name; pick_file's requests suggest
    // none.
    const std::array<std::string_view, 1> extensions = {kBackupExtension};
    return {platform::FileDialogRequest::Kind::save, std::string(kBackupDialogTitle),
            filter(kBackupFilterName, extensions), backup_file_name(now)};
}

Answer chosen_path_answer(const std::optional<std::string>& path) {
    // Nothing chosen answers JSON null, not an error.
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
    // The state view is already serialised, so the answer carries that text as JsonText rather
    // than a Json value.
    const std::string text = state::state_view_to_json(context.core->state_view());
    return JsonText{ZeroingString(text.data(), text.size())};
}

Answer activity(const CommandContext& context, Args&) {
    context.core->record_activity();
    return null_answer();
}

Answer list_entries(const CommandContext& context, Args& args) {
    auto query = args.required("query", text_arg);
    if (!query)
        return failure(std::move(query).error());
    // A part of the list: the rows from `offset` on, `limit` of them at most (both optional).
    auto offset = args.optional("offset", u32_arg);
    if (!offset)
        return failure(std::move(offset).error());
    auto limit = args.optional("limit", u32_arg);
    if (!limit)
        return failure(std::move(limit).error());
    // A missing offset means 0, and a missing limit means the largest size_t, so every row from
    // offset on is returned. For example, offset 20 with limit 10 asks for rows 20 to 29, and a
    // given limit of 0 is passed on as 0.
    auto list = context.core->list_entries_json(
        query->view(), offset->value_or(0),
        limit->has_value() ? std::size_t{**limit} : std::numeric_limits<std::size_t>::max());
    if (!list)
        return failure(std::move(list).error());
    // The core already produced JSON text, which is passed through unchanged.
    return JsonText{std::move(*list)};
}

Answer dismiss_notice(const CommandContext& context, Args&) {
    context.core->dismiss_notice();
    return null_answer();
}

Answer lock(const CommandContext& context, Args&) {
    context.core->lock();
    return null_answer();
}

Answer get_entry(const CommandContext& context, Args& args) {
    auto id = args.required("id", text_arg);
    if (!id)
        return failure(std::move(id).error());
    return value_answer(context.core->get_entry(id->view()));
}

Answer copy_field(const CommandContext& context, Args& args) {
    auto id = args.required("id", text_arg);
    if (!id)
        return failure(std::move(id).error());
    auto field = args.required("field", text_arg);
    if (!field)
        return failure(std::move(field).error());
    // Copying is activity, whatever happens next.
    context.core->record_activity();
    // The secret is looked up by id and field name. An unknown id or field answers the core's
    // message, after the activity has already been recorded.
    auto secret = context.core->entry_secret(id->view(), field->view());
    if (!secret)
        return failure(std::move(secret).error());
    return copy_with_clear(context, std::move(*secret));
}

Answer reveal_password(const CommandContext& context, Args& args) {
    auto id = args.required("id", text_arg);
    if (!id)
        return failure(std::move(id).error());
    // Recorded before the lookup, as in copy_field, so a failed lookup still counts as activity.
    context.core->record_activity();
    auto password = context.core->entry_secret(id->view(), "password");
    if (!password)
        return failure(std::move(password).error());
    // The password goes to the page as a JSON string, not through the clipboard, so no clear time
    // applies.
    return json_answer(json::Json(password->view()));
}

Answer open_website(const CommandContext& context, Args& args) {
    auto id = args.required("id", text_arg);
    if (!id)
        return failure(std::move(id).error());
    // Checked before the core is asked for the address, so a missing opener fails without reading
    // the entry.
    if (!context.app.opener)
        return internal_failure();
    auto address = context.core->website_url(id->view());
    if (!address)
        return failure(std::move(address).error());
    // The serialisation, never the saved text: the opener reads it as our parser did.
    if (auto opened = context.app.opener->open_web_address(address->url); !opened)
        return failure(couldnt_open_browser_text(opened.error()));
    return null_answer();
}

Answer copy_generated(const CommandContext& context, Args& args) {
    auto password = args.required("password", text_arg);
    if (!password)
        return failure(std::move(password).error());
    // Copied exactly as the page sent it; unlike copy_field, this body records no activity.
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

    // An absent options record for the chosen kind falls back to that kind's default-constructed
    // options.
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
    // The fixed user words are passed to the rating together with the password, and the rating is
    // answered through to_json.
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

Answer vault_set_aside(const CommandContext& context, Args&) {
    auto moved = context.core->vault_set_aside();
    if (!moved)
        return failure(std::move(moved).error());
    return json_answer(json::Json(*moved));
}

Answer set_preferences(const CommandContext& context, Args& args) {
    // All four values are read before any field is set, so one malformed value fails the call with
    // no preferences sent to the core. Each field receives the optional as it was read, so an
    // absent key stays empty there.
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

Answer vault_create(const CommandContext& context, Args& args) {
    auto password = args.required("password", text_arg);
    if (!password)
        return failure(std::move(password).error());
    return void_answer(context.core->vault_create(password->view()));
}

Answer vault_unlock(const CommandContext& context, Args& args) {
    auto password = args.required("password", text_arg);
    if (!password)
        return failure(std::move(password).error());
    return void_answer(context.core->vault_unlock(password->view()));
}

Answer change_master_password(const CommandContext& context, Args& args) {
    auto current = args.required("current", text_arg);
    if (!current)
        return failure(std::move(current).error());
    // The new password arrives under the key "newPassword"; both passwords are read before either
    // reaches the core.
    auto next = args.required("newPassword", text_arg);
    if (!next)
        return failure(std::move(next).error());
    return void_answer(context.core->change_master_password(current->view(), next->view()));
}

Answer save_entry(const CommandContext& context, Args& args) {
    auto entry = args.required("entry", entry_input_arg);
    if (!entry)
        return failure(std::move(entry).error());
    // The answer is the id that the core gives back for the saved entry.
    auto id = context.core->save_entry(*entry);
    if (!id)
        return failure(std::move(id).error());
    return json_answer(json::Json(*id));
}

Answer delete_entry(const CommandContext& context, Args& args) {
    auto id = args.required("id", text_arg);
    if (!id)
        return failure(std::move(id).error());
    return void_answer(context.core->delete_entry(id->view()));
}

Answer backup_vault(const CommandContext& context, Args& args) {
    auto path = args.required("path", text_arg);
    if (!path)
        return failure(std::move(path).error());
    // The page's text becomes a filesystem path through path_of, byte for byte.
    return void_answer(context.core->backup_vault(path_of(*path)));
}

Answer restore_vault(const CommandContext& context, Args& args) {
    auto path = args.required("path", text_arg);
    if (!path)
        return failure(std::move(path).error());
    auto password = args.required("password", text_arg);
    if (!password)
        return failure(std::move(password).error());
    auto kept = context.core->restore_vault(path_of(*path), password->view());
    if (!kept)
        return failure(std::move(kept).error());
    // The core's value may be empty: an empty one answers null, anything else answers as JSON.
    return *kept ? json_answer(json::Json(**kept)) : null_answer();
}

Answer inspect_file(const CommandContext& context, Args& args) {
    auto path = args.required("path", text_arg);
    if (!path)
        return failure(std::move(path).error());
    auto password = args.optional("password", text_arg);
    if (!password)
        return failure(std::move(password).error());
    // given stays nullopt when the page sent no password, so the core can tell an absent password
    // from an empty one.
    std::optional<std::string_view> given;
    if (*password)
        given = (*password)->view();
    return value_answer(context.core->inspect_file(path_of(*path), given));
}

Answer preview_mapping(const CommandContext& context, Args& args) {
    auto sheet = args.required("sheet", text_arg);
    if (!sheet)
        return failure(std::move(sheet).error());
    auto header_row = args.optional("headerRow", u64_arg);
    if (!header_row)
        return failure(std::move(header_row).error());
    auto columns = args.optional("columns", column_mappings_arg);
    if (!columns)
        return failure(std::move(columns).error());
    // headerRow and columns are passed on as optionals; absent ones stay empty and are left for
    // the core to handle.
    return value_answer(context.core->preview_mapping(sheet->view(), *header_row, *columns));
}

Answer excel_accept(const CommandContext& context, Args& args) {
    auto mapping = args.required("mapping", sheet_mapping_arg);
    if (!mapping)
        return failure(std::move(mapping).error());
    // The core's count is answered as a JSON number, or its message on failure.
    return count_answer(context.core->excel_accept(*mapping));
}

Answer excel_unlock(const CommandContext& context, Args& args) {
    auto password = args.required("password", text_arg);
    if (!password)
        return failure(std::move(password).error());
    return count_answer(context.core->excel_unlock(password->view()));
}

Answer excel_refresh(const CommandContext& context, Args&) {
    return count_answer(context.core->excel_refresh());
}

Answer import_review(const CommandContext& context, Args& args) {
    auto mapping = args.required("mapping", sheet_mapping_arg);
    if (!mapping)
        return failure(std::move(mapping).error());
    auto items = context.core->import_review(*mapping);
    if (!items)
        return failure(std::move(items).error());
    // The review items are answered through state::to_json over a span of the returned vector.
    return json_answer(state::to_json(std::span<const ReviewItem>(*items)));
}

Answer import_commit(const CommandContext& context, Args& args) {
    // The lambda adapts list_arg to the one-argument parser that args.required takes, with u64_arg
    // as the element parser.
    auto indexes =
        args.required("indexes", [](const json::Json& value) { return list_arg(value, u64_arg); });
    if (!indexes)
        return failure(std::move(indexes).error());
    return count_answer(context.core->import_commit(*indexes));
}

void pick_file(const CommandContext& context, Args& args, Reply reply) {
    auto purpose = args.required("purpose", text_arg);
    // Every path here answers through reply and then returns: a missing purpose fails, while an
    // unknown purpose answers null, the same answer as a dialog closed without a choice.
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
    // The time is taken when the call arrives, so the suggested name carries the local day of the
    // request.
    show_dialog(context, backup_destination_request(std::chrono::system_clock::now()),
                std::move(reply));
}

}  // namespace quillnest::commands
