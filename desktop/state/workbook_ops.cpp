// Core's operations for spreadsheets: the wizard (inspect, preview, link or import) and the
// linked workbook of workbook mode (load at start, unlock, refresh).
//
// Files are read, decrypted and turned into logins without any lock. A load of the linked
// workbook captures the source generation together with the source; the result is stored only
// if the generation is unchanged, so a load that finishes after a reset, a set-aside, a vault
// being opened, another workbook being linked or an encrypted one being locked is discarded
// (and its secrets wiped) instead of replacing what the user has done since. An inspection does
// the same with the chosen file's generation: its file is kept only if nothing cancelled, locked,
// reset, set aside, took the chosen file or started a newer inspection while it was read.

#include <algorithm>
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

// Login ids carry the load generation; a load that lost a race for its number is renumbered (and
// its index built again from the new ids).
void renumber(std::vector<Login>& logins, std::uint64_t generation) {
    const std::string prefix = login_prefix(generation);
    for (Login& login : logins) {
        SecretString id{std::string_view(prefix)};
        id.push_back('r');
        id.append(std::to_string(login.row));
        login.id = std::move(id);
    }
}

// A read workbook turned into what the state keeps, prepared without the lock.
struct PreparedLoad {
    LoadedSpreadsheet sheet;
    SessionIndex index;
    std::uint64_t numbered_as = 0;  // the load generation the ids were made with
};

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
    std::uint64_t generation = 0;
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
        generation = ++guard->source_generation;
        if (auto saved = save_settings(guard); !saved)
            return std::unexpected(std::move(saved.error()));
        password = std::move(file->password);
    }
    record_activity();
    return load_excel_source(source, std::move(password), generation);
}

std::expected<std::uint64_t, std::string> Core::excel_unlock(std::string_view password) {
    ExcelSource source;
    std::uint64_t generation = 0;
    {
        CoreGuard guard = inner();
        if (guard->settings.mode != Mode::excel || !guard->settings.excel)
            return fail(kNoSpreadsheetText);
        source = *guard->settings.excel;
        generation = guard->source_generation;
    }
    auto loaded = load_excel_source(source, SecretString(password), generation);
    if (loaded)
        record_activity();
    return loaded;
}

std::expected<std::uint64_t, std::string> Core::excel_refresh() {
    ExcelSource source;
    std::optional<SecretString> password;
    std::uint64_t generation = 0;
    {
        CoreGuard guard = inner();
        if (guard->settings.mode != Mode::excel || !guard->settings.excel)
            return fail(kNoSpreadsheetText);
        source = *guard->settings.excel;
        if (const LoadedSpreadsheet* sheet = guard->spreadsheet(); sheet && sheet->password)
            password = *sheet->password;
        generation = guard->source_generation;
    }
    if (source.encrypted && !password)
        return fail(SheetError::password_required().text());
    return load_excel_source(source, std::move(password), generation);
}

void Core::load_source_at_start() {
    ExcelSource source;
    std::uint64_t generation = 0;
    {
        CoreGuard guard = inner();
        if (guard->settings.mode != Mode::excel || !guard->settings.excel ||
            guard->settings.excel->encrypted)
            return;
        source = *guard->settings.excel;
        generation = guard->source_generation;
    }
    (void)load_excel_source(source, std::nullopt, generation);
}

std::expected<std::uint64_t, std::string> Core::load_excel_source(
    const ExcelSource& source, std::optional<SecretString> password, std::uint64_t generation) {
    std::uint64_t numbered_as = 0;
    {
        CoreGuard guard = inner();
        numbered_as = guard->load_generation + 1;
    }
    std::optional<std::string_view> password_view;
    if (password)
        password_view = password->view();
    auto loaded = load_spreadsheet(fs::path(source.path), password_view);
    if (hooks_.workbook_read)
        hooks_.workbook_read();

    // The sheet work on the read workbook, still without the lock.
    std::optional<PreparedLoad> prepared;
    std::optional<std::string> sheet_failure;
    if (loaded) {
        auto sheet = find_sheet(loaded->workbook, source.mapping.sheet);
        if (!sheet) {
            sheet_failure = sheet.error().text();
        } else if (auto headers = check_mapping_headers(**sheet, source.mapping); !headers) {
            sheet_failure = headers.error().text();
        } else {
            prepared.emplace();
            prepared->numbered_as = numbered_as;
            prepared->sheet.logins =
                logins_from_sheet(**sheet, source.mapping, login_prefix(numbered_as));
            prepared->sheet.fingerprint = std::move(loaded->fingerprint);
            prepared->sheet.protection = loaded->workbook.protection;
            prepared->sheet.encrypted = loaded->workbook.encrypted;
            if (loaded->workbook.encrypted)
                prepared->sheet.password = std::move(password);
            prepared->index = SessionIndex::of_logins(prepared->sheet.logins);
        }
        loaded->workbook = Workbook();  // the cell texts are wiped here, before the lock
    }

    for (;;) {
        std::uint64_t renumber_as = 0;
        {
            CoreGuard guard = inner();
            if (guard->source_generation != generation)
                return fail(kSourceChangedText);  // what was read is dropped and wiped

            if (!loaded) {
                const SheetError& error = loaded.error();
                switch (error.kind) {
                    case SheetError::Kind::PasswordRequired:
                        if (guard->settings.excel)
                            guard->settings.excel->encrypted = true;
                        guard->close_session();
                        (void)save_settings(guard);
                        break;
                    case SheetError::Kind::WrongPassword:
                        break;
                    default:
                        guard->excel_error = error.text();
                        guard->close_session();
                        break;
                }
                return fail(error.text());
            }
            if (sheet_failure) {
                guard->excel_error = *sheet_failure;
                guard->close_session();
                return std::unexpected(std::move(*sheet_failure));
            }

            const std::uint64_t load_number = guard->load_generation + 1;
            if (load_number == prepared->numbered_as) {
                prepared->sheet.loaded_at = now_rfc3339();
                std::optional<std::string> note;
                if (const LoadedSpreadsheet* before = guard->spreadsheet())
                    note = std::string(before->fingerprint == prepared->sheet.fingerprint
                                           ? kUnchangedNote
                                           : kChangedNote);
                const std::uint64_t count = prepared->sheet.logins.size();

                guard->load_generation = load_number;
                guard->refresh_note = std::move(note);
                guard->excel_error.reset();
                guard->open_session(std::move(prepared->sheet), std::move(prepared->index));
                return count;
            }
            renumber_as = load_number;
        }
        // Another load finished while this one read the file, and took its number. The ids are
        // made again with the next one, and so is the index, whose ready-made summaries carry
        // the ids; without the lock, and then the checks above once more.
        prepared->numbered_as = renumber_as;
        renumber(prepared->sheet.logins, renumber_as);
        prepared->index = SessionIndex::of_logins(prepared->sheet.logins);
    }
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
