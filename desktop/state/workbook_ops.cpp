// Core's operations for spreadsheets: the wizard (inspect, preview, link or import) and the
// linked workbook of workbook mode (load at start, unlock, refresh).
//
// Files are read, decrypted and turned into logins without any lock. A load of the linked
// workbook starts under the mutex, where it copies the source and is numbered; it stores its
// result only when, back under the mutex,
//   - the source generation is unchanged: a load that finishes after a reset, a set-aside, a
//     vault being opened, another workbook being linked or an encrypted one being locked is
//     discarded (and its secrets wiped) instead of replacing what the user has done since;
//   - no newer load has stored its result: loads may overlap (a refresh pressed again, an
//     unlock during a refresh) and finish in any order, and the one started last read the file
//     last. An older load that finishes after it is dropped, success or failure alike: it
//     neither replaces nor closes the session, nor sets the error or the refresh note, so the
//     list never ends on an earlier version of the file, and a read that failed on a file
//     since put right never closes the workbook read from it.
// A dropped older load answers what the newer one answered: the number of logins the page now
// shows (the refresh note in the state is the newer load's, and true of them), or the newer
// load's failure, which the page shows as well. Its caller asked for the file to be read and
// shown, and it was; an error of its own would tell the user that the refresh failed while
// the list shows the file as it is.
// An inspection does the same with the chosen file's generation: its file is kept only if
// nothing cancelled, locked, reset, set aside, took the chosen file or started a newer
// inspection while it was read.

#include <algorithm>
#include <cassert>
#include <utility>

#include "common/clock.h"
#include "sheet/csv_reader.h"
#include "state/core.h"
#include "state/state_view.h"
#include "state/vault_save.h"

namespace quillnest::state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChooseFileText = "Choose a file first.";
constexpr std::string_view kHeaderPastEndText = "That header row is past the end of the sheet.";
constexpr std::string_view kCsvNotLinkableText =
    "Use an Excel workbook (.xlsx or .xls) for this. CSV files can only be imported into a vault.";
constexpr std::string_view kNoSpreadsheetText = "No spreadsheet is set up.";
constexpr std::string_view kImportLockedText = "Unlock your vault before importing.";
constexpr std::string_view kNothingToImportText = "Nothing to import. Start again.";
constexpr std::string_view kImportChangedText = "The import list changed. Start again.";
// A load whose source changed while the file was read: its result is dropped.
constexpr std::string_view kSourceChangedText =
    "The spreadsheet setup changed while the file was being read. Try again.";

constexpr std::string_view kChangedNote =
    "The spreadsheet had changed, and Quillnest now shows the latest version.";
constexpr std::string_view kUnchangedNote = "No changes since the last time.";

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// "csv" in any letter case after the last "." of the file name; a name that only begins with
// "." has no extension.
bool has_csv_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    return extension.size() == 3 &&
           std::equal(extension.begin(), extension.end(), "csv", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
}

std::vector<std::string> sheet_names(const Workbook& workbook) {
    std::vector<std::string> names;
    names.reserve(workbook.sheets.size());
    for (const Sheet& sheet : workbook.sheets)
        names.push_back(sheet.name);
    return names;
}

std::string login_prefix(std::uint64_t generation) {
    return "s" + std::to_string(generation);
}

// A read workbook turned into what the state keeps, prepared without the lock.
struct PreparedLoad {
    LoadedSpreadsheet sheet;
    SessionIndex index;
};

// What a load found without the lock: why the file did not open, why its mapped sheet cannot be
// used, or the logins ready to be stored.
struct ReadResult {
    std::optional<SheetError> file_error;
    std::optional<std::string> sheet_error;
    std::optional<PreparedLoad> prepared;
};

// Reads the source and does the sheet work on it, without any lock. The logins' ids carry the
// load number the read was given when it started. The workbook's cell texts are wiped when this
// returns, before the caller takes the lock.
ReadResult read_source(const ExcelSource& source, std::optional<SecretString> password,
                       std::uint64_t load_number, const CoreHooks& hooks) {
    if (hooks.workbook_read_begins)
        hooks.workbook_read_begins();
    std::optional<std::string_view> password_view;
    if (password)
        password_view = password->view();
    auto loaded = load_spreadsheet(fs::path(source.path), password_view);
    if (hooks.workbook_read)
        hooks.workbook_read();

    ReadResult result;
    if (!loaded) {
        result.file_error = std::move(loaded.error());
        return result;
    }
    auto sheet = find_sheet(loaded->workbook, source.mapping.sheet);
    if (!sheet) {
        result.sheet_error = sheet.error().text();
    } else if (auto headers = check_mapping_headers(**sheet, source.mapping); !headers) {
        result.sheet_error = headers.error().text();
    } else {
        PreparedLoad& prepared = result.prepared.emplace();
        prepared.sheet.logins =
            logins_from_sheet(**sheet, source.mapping, login_prefix(load_number));
        prepared.sheet.fingerprint = std::move(loaded->fingerprint);
        prepared.sheet.protection = loaded->workbook.protection;
        prepared.sheet.encrypted = loaded->workbook.encrypted;
        if (loaded->workbook.encrypted)
            prepared.sheet.password = std::move(password);
        prepared.index = SessionIndex::of_logins(prepared.sheet.logins);
    }
    return result;
}

}  // namespace

// ---- The wizard --------------------------------------------------------------------------------

std::expected<InspectResult, std::string> Core::inspect_file(
    const fs::path& path, std::optional<std::string_view> password) {
    std::uint64_t generation = 0;
    {
        CoreGuard guard = inner();
        generation = ++guard->pending_generation;
    }
    InspectResult result;
    result.file_name = file_name_text(path.native());
    PendingFile file;
    file.path = path;
    if (password)
        file.password = SecretString(*password);

    if (has_csv_extension(path)) {
        auto workbook = read_csv_file(path);
        if (!workbook)
            return fail(workbook.error().text());
        result.kind = FileKind{FileKind::Variant::unknown, {}};
        result.sheets = sheet_names(*workbook);
        result.protection = WorkbookProtection{};
        file.format = PendingFile::Csv{};
        file.workbook = std::move(*workbook);
    } else {
        auto read = read_spreadsheet_file(path);
        if (!read)
            return fail(read.error().text());
        result.kind = detect_file_kind(read->bytes);
        if (!password && result.kind.variant == FileKind::Variant::encrypted_xlsx) {
            result.needs_password = true;
            result.encrypted = true;
            return result;  // the bytes are wiped on the way out
        }
        auto workbook = open_workbook(read->bytes, password);
        if (!workbook)
            return fail(workbook.error().text());
        result.sheets = sheet_names(*workbook);
        result.protection = workbook->protection;
        result.encrypted = workbook->encrypted;
        file.format =
            PendingFile::WorkbookFile{read->modified, std::move(read->fingerprint), read->size};
        file.workbook = std::move(*workbook);
    }
    if (hooks_.file_inspected)
        hooks_.file_inspected(path);

    // The file kept before, or this one when the user let it go meanwhile (or a newer inspection
    // started), is wiped here, after the lock.
    std::optional<PendingFile> dropped(std::move(file));
    {
        CoreGuard guard = inner();
        if (guard->pending_generation == generation)
            std::swap(guard->pending, dropped);
    }
    // A file let go still answers what was read: whoever let it go has moved on, and a preview
    // asked for it answers "Choose a file first.".
    return result;
}

std::expected<MappingPreview, std::string> Core::preview_mapping(
    std::string_view sheet_name, std::optional<std::uint64_t> header_row,
    const std::optional<std::vector<ColumnMapping>>& columns) {
    CoreGuard guard = inner();
    if (!guard->pending)
        return fail(kChooseFileText);
    auto found = find_sheet(guard->pending->workbook, sheet_name);
    if (!found)
        return fail(found.error().text());
    const Sheet& sheet = **found;

    MappingPreview preview;
    preview.sheet = sheet.name;
    preview.header_row = header_row ? *header_row : guess_header_row(sheet);
    preview.max_row = sheet.end_row() == 0 ? 0 : sheet.end_row() - 1;
    if (preview.header_row > preview.max_row)
        return fail(kHeaderPastEndText);

    preview.mapping = guess_mapping(sheet, preview.header_row);
    if (columns) {
        for (ColumnMapping& column : preview.mapping.columns) {
            const auto chosen =
                std::find_if(columns->begin(), columns->end(),
                             [&](const ColumnMapping& c) { return c.column == column.column; });
            if (chosen != columns->end())
                column.field = chosen->field;
        }
    }
    if (auto valid = validate_mapping(preview.mapping); !valid)
        preview.mapping_error = valid.error().text();
    const std::vector<Login> logins = logins_from_sheet(sheet, preview.mapping, "preview");
    for (RowCell& cell : row_cells(sheet, preview.header_row))
        preview.headers.push_back(
            SheetColumn{cell.column, column_letter(cell.column), std::move(cell.text)});
    preview.rows = preview_rows(logins, kPreviewRows);
    preview.total = logins.size();
    return preview;
}

std::expected<std::uint64_t, std::string> Core::excel_accept(const SheetMapping& mapping) {
    ExcelSource source;
    std::optional<SecretString> password;
    WorkbookRead read;
    {
        CoreGuard guard = inner();
        std::optional<PendingFile> file = guard->take_pending();
        if (!file)
            return fail(kChooseFileText);
        if (std::holds_alternative<PendingFile::Csv>(file->format))
            return fail(kCsvNotLinkableText);
        auto sheet = find_sheet(file->workbook, mapping.sheet);
        if (!sheet)
            return fail(sheet.error().text());
        auto resolved = resolve_sheet_mapping(**sheet, mapping);
        if (!resolved)
            return fail(resolved.error().text());

        source = ExcelSource{path_text(file->path), std::move(*resolved), file->workbook.encrypted};
        guard->settings.excel = source;
        guard->settings.mode = Mode::excel;
        guard->settings.onboarded = true;
        guard->close_session();
        guard->refresh_note.reset();
        // An error of the workbook linked before is no error of this one.
        guard->excel_error.reset();
        ++guard->source_generation;
        if (auto saved = save_settings(guard); !saved)
            return std::unexpected(std::move(saved.error()));
        password = std::move(file->password);
        read = guard->start_workbook_read();
    }
    record_activity();
    return load_excel_source(source, std::move(password), read);
}

std::expected<std::uint64_t, std::string> Core::excel_unlock(std::string_view password) {
    ExcelSource source;
    std::optional<SecretString> secret{SecretString(password)};
    WorkbookRead read;
    {
        CoreGuard guard = inner();
        if (guard->settings.mode != Mode::excel || !guard->settings.excel)
            return fail(kNoSpreadsheetText);
        source = *guard->settings.excel;
        read = guard->start_workbook_read();
    }
    auto loaded = load_excel_source(source, std::move(secret), read);
    if (loaded)
        record_activity();
    return loaded;
}

std::expected<std::uint64_t, std::string> Core::excel_refresh() {
    ExcelSource source;
    std::optional<SecretString> password;
    WorkbookRead read;
    {
        CoreGuard guard = inner();
        if (guard->settings.mode != Mode::excel || !guard->settings.excel)
            return fail(kNoSpreadsheetText);
        source = *guard->settings.excel;
        if (const LoadedSpreadsheet* sheet = guard->spreadsheet(); sheet && sheet->password)
            password = *sheet->password;
        if (source.encrypted && !password)
            return fail(SheetError::password_required().text());
        read = guard->start_workbook_read();
    }
    return load_excel_source(source, std::move(password), read);
}

void Core::load_source_at_start() {
    ExcelSource source;
    WorkbookRead read;
    {
        CoreGuard guard = inner();
        if (guard->settings.mode != Mode::excel || !guard->settings.excel ||
            guard->settings.excel->encrypted)
            return;
        source = *guard->settings.excel;
        read = guard->start_workbook_read();
    }
    (void)load_excel_source(source, std::nullopt, read);
}

std::expected<std::uint64_t, std::string> Core::load_excel_source(
    const ExcelSource& source, std::optional<SecretString> password, WorkbookRead read) {
    ReadResult result;
    try {
        result = read_source(source, std::move(password), read.load_number, hooks_);
    } catch (...) {
        inner()->finish_workbook_read();
        throw;
    }

    CoreGuard guard = inner();
    guard->finish_workbook_read();
    if (guard->source_generation != read.source_generation)
        return fail(kSourceChangedText);  // what was read is dropped and wiped
    if (read.order < guard->reads.newest_stored)
        return guard->reads.newest_answer;  // overtaken: dropped, whatever it found

    if (!result.prepared) {
        const std::optional<SheetError>& file_error = result.file_error;
        if (file_error && file_error->kind == SheetError::Kind::WrongPassword)
            return fail(file_error->text());  // nothing changes, so nothing is stored
        const bool password_required =
            file_error && file_error->kind == SheetError::Kind::PasswordRequired;
        std::string text = file_error ? file_error->text() : std::move(*result.sheet_error);
        // The copies are made before anything changes, so a failed copy changes nothing.
        std::unexpected<std::string> answer(text);
        std::optional<std::string> error;
        if (!password_required)
            error = text;

        if (password_required) {
            // The source is marked encrypted; excel_error stays as it was.
            if (guard->settings.excel)
                guard->settings.excel->encrypted = true;
            guard->close_session();
            (void)save_settings(guard);
        } else {
            guard->excel_error = std::move(error);
            guard->close_session();
        }
        guard->reads.newest_stored = read.order;
        guard->reads.newest_answer = std::move(answer);
        return std::unexpected(std::move(text));
    }

    PreparedLoad& prepared = *result.prepared;
    prepared.sheet.loaded_at = now_rfc3339();
    std::optional<std::string> note;
    if (const LoadedSpreadsheet* before = guard->spreadsheet())
        note = std::string(before->fingerprint == prepared.sheet.fingerprint ? kUnchangedNote
                                                                             : kChangedNote);
    const std::uint64_t count = prepared.sheet.logins.size();

    // Stored loads come in the order they started, and so do their numbers: ids never repeat.
    assert(read.load_number > guard->load_generation);
    guard->load_generation = read.load_number;
    guard->refresh_note = std::move(note);
    guard->excel_error.reset();
    guard->open_session(std::move(prepared.sheet), std::move(prepared.index));
    guard->reads.newest_stored = read.order;
    guard->reads.newest_answer = count;
    return count;
}

// ---- Import into the vault ---------------------------------------------------------------------

std::expected<std::vector<ReviewItem>, std::string> Core::import_review(
    const SheetMapping& mapping) {
    CoreGuard guard = inner();
    const UnlockedVault* vault = guard->vault();
    if (vault == nullptr)
        return fail(kImportLockedText);
    if (!guard->pending)
        return fail(kChooseFileText);
    auto sheet = find_sheet(guard->pending->workbook, mapping.sheet);
    if (!sheet)
        return fail(sheet.error().text());
    auto resolved = resolve_sheet_mapping(**sheet, mapping);
    if (!resolved)
        return fail(resolved.error().text());
    std::vector<Login> logins = logins_from_sheet(**sheet, *resolved, "import");
    std::vector<ReviewItem> items = review_import(logins, vault->data.entries);
    guard->pending->review = std::move(logins);
    return items;
}

std::expected<std::uint64_t, std::string> Core::import_commit(
    std::span<const std::uint64_t> indexes) {
    std::lock_guard file_lock(vault_file_mutex_);
    std::vector<Login> chosen;
    {
        CoreGuard guard = inner();
        std::optional<PendingFile> file = guard->take_pending();
        if (!file)
            return fail(kNothingToImportText);
        chosen.reserve(indexes.size());
        for (std::uint64_t index : indexes) {
            if (index >= file->review.size())
                return fail(kImportChangedText);
            // Checked again by at(): an index from the page must never read past the list.
            chosen.push_back(file->review.at(index));
        }
    }

    // Every entry is made before any is added: a failure adds nothing.
    std::vector<VaultEntry> entries;
    std::vector<IndexRow> rows;
    entries.reserve(chosen.size());
    rows.reserve(chosen.size());
    for (const Login& login : chosen) {
        auto entry = entry_from_login(login);
        if (!entry)
            return std::unexpected(VaultError::io(entry.error()).message());
        rows.push_back(make_row(*entry));
        entries.push_back(std::move(*entry));
    }

    FileBytes sealed;
    {
        CoreGuard guard = inner();
        auto changing = vault_to_change(*guard);
        if (!changing)
            return std::unexpected(std::move(changing.error()));
        UnlockedVault* vault = *changing;
        guard->ensure_index();
        std::vector<VaultEntry>& list = vault->data.entries;
        const std::size_t before = list.size();
        list.reserve(before + entries.size());
        std::vector<std::size_t> added(entries.size());
        for (std::size_t i = 0; i < added.size(); ++i)
            added[i] = before + i;
        try {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                guard->index.append(std::move(rows[i]));
                list.push_back(std::move(entries[i]));
            }
        } catch (...) {
            // All or nothing: what was added goes again.
            const std::size_t indexed = guard->index.size() - before;
            guard->index.erase(std::span(added).first(indexed));
            list.resize(before);
            throw;
        }
        auto bytes = seal_checked(*vault);
        if (!bytes) {
            // Nothing is written, so the added entries go again.
            guard->index.erase(added);
            list.resize(before);
            return std::unexpected(std::move(bytes.error()));
        }
        sealed = std::move(*bytes);
    }
    if (auto written = write_sealed(vault_path_, sealed); !written)
        return std::unexpected(std::move(written.error()));
    return chosen.size();
}

}  // namespace quillnest::state
