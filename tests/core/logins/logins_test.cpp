/*
 * Checks the login pipeline from sheet rows to vault entries. logins_from_sheet turns the rows
 * below a mapping's header row into Login records, and login_name, display_title and duplicate_key
 * derive the shown name, the title and the matching key. preview_rows and review_import build what
 * the import wizard shows, while entry_from_login and login_from_entry convert to and from
 * VaultEntry. The describe helpers flatten a Login into one string so each expectation can list
 * whole records. The last test runs a stored workbook through header guess, mapping guess,
 * validation, header check, import, review and entry creation in that order.
 */
#include "logins/logins.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/json.h"
#include "mapping/mapping.h"
#include "sheet/sheet.h"

namespace quillnest {
namespace {

using Rows = std::vector<std::vector<SecretString>>;

// The used range starts at first_row, so a login's row number is first_row plus the stored index
// plus one: index 1 with first_row 0 gives row 2, and index 0 with first_row 6 gives row 7.
Sheet make_sheet(Rows rows, std::uint64_t first_row = 0) {
    Sheet sheet;
    sheet.name = "Logins";
    sheet.rows = std::move(rows);
    sheet.first_row = first_row;
    return sheet;
}

// A login in one line: id row | title | websites | username | email | [password] | notes |
// extras, with line feeds shown as "\n".
std::string describe(const Login& login) {
    // Websites are joined by single spaces, so a cell split from "a, b;c" reads "a b c" here.
    std::string websites;
    for (const auto& website : login.websites) {
        websites += (websites.empty() ? "" : " ") + std::string(website.view());
    }
    std::string out = std::string(login.id.view()) + " " + std::to_string(login.row) + " | " +
                      std::string(login.title.view()) + " | " + websites + " | " +
                      std::string(login.username.view()) + " | " + std::string(login.email.view()) +
                      " | [" + std::string(login.password.view()) + "] | ";
    // Line feeds are written as a backslash and an n, so a multi-line note stays on one line of
    // the expected strings.
    for (char c : login.notes.view())
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    out += " |";
    // Each extra prints as label=value after the notes bar; a login without extras ends with " |".
    for (const auto& extra : login.extras) {
        out += " " + std::string(extra.label_text()) + "=" + std::string(extra.value.view());
    }
    return out;
}

std::vector<std::string> describe(const std::vector<Login>& logins) {
    std::vector<std::string> out;
    for (const auto& login : logins)
        out.push_back(describe(login));
    return out;
}

// The default password "pw" is non-empty, so a test gets the missing-password warning only by
// passing "" explicitly.
Login make_login(std::string title, std::vector<SecretString> websites, std::string username,
                 std::string password = "pw", std::uint64_t row = 2) {
    Login login;
    login.title = title;
    login.websites = std::move(websites);
    login.username = username;
    login.password = password;
    login.row = row;
    return login;
}

// Every entry shares the id "v"; duplicate_of reports the matching entry's title, so the shared id
// does not blur the checks below.
VaultEntry make_entry(std::string title, std::vector<SecretString> websites, std::string username) {
    VaultEntry entry;
    entry.id = "v";
    entry.title = title;
    entry.websites = std::move(websites);
    entry.username = username;
    return entry;
}

// dump_compact yields no text when a string is not UTF-8; the marker then shows up in the failed
// comparison instead of an empty result being dereferenced.
std::string compact(const json::Json& value) {
    auto text = json::dump_compact(value);
    return text ? std::string(text->data(), text->size()) : "<not UTF-8>";
}

// ---- Logins from a sheet -----------------------------------------------------------------------

TEST(LoginsFromSheet, RowsBelowTheHeader) {
    // The header is stored row 0, so data starts at spreadsheet row 2, and ids are the prefix, "r"
    // and the row number. Cells are trimmed except the password: " ab " keeps its spaces while "
    // " becomes empty. A row shorter than the header, like row 3, reads as if the missing cells
    // were empty. Rows 4 and 5 produce nothing, while a lone extra (row 6) or a lone title (row 7)
    // is enough to keep a row.
    const Sheet sheet = make_sheet({
        {"Name", "Website", "User", "Email", "Password", "Notes", "Notes 2", "", "Old", "PIN"},
        {"Bank", " bank.example ", " ann ", "", " ab ", "a", "b", "", "", ""},
        {"", "example.com, www.example.org;shop.example.net", "", "ann@mail", "   ", "", "b"},
        {"", "", "", "", "", "", "", "", "skipped: ignored column only", ""},
        {"", "  ", "", "", "   ", "", "", "", "", ""},  // blank website and password: skipped
        {"", "", "", "", "", "", "", "cat", "", ""},    // only an extra with an empty header
        {"Shop", "", "", "", "", "", "", "", "", " 1234 "},
    });
    // The two notes columns join with a line feed, so "a" and "b" give "a\nb". The extra with an
    // empty header is labelled by its column letter, H for column 7, and the ignored column 8
    // never reaches a login.
    const SheetMapping mapping{"Logins",
                               0,
                               {{0, "Name", Field::title},
                                {1, "Website", Field::website},
                                {2, "User", Field::username},
                                {3, "Email", Field::email},
                                {4, "Password", Field::password},
                                {5, "Notes", Field::notes},
                                {6, "Notes 2", Field::notes},
                                {7, "", Field::extra},
                                {8, "Old", Field::ignore},
                                {9, "PIN", Field::extra}}};
    // Row 3's website cell splits on commas, semicolons and spaces into three sites, and its email
    // stays in email rather than filling the username.
    const std::vector<std::string> expected = {
        "importr2 2 | Bank | bank.example | ann |  | [ ab ] | a\\nb |",
        "importr3 3 |  | example.com www.example.org shop.example.net |  | ann@mail | [] | b |",
        "importr6 6 |  |  |  |  | [] |  | H=cat",
        "importr7 7 | Shop |  |  |  | [] |  | PIN=1234",
    };
    EXPECT_EQ(describe(logins_from_sheet(sheet, mapping, "import")), expected);
}

// Header row 0 holds "Site" and "PW", so the three data rows become spreadsheet rows 2 to 4.
TEST(LoginsFromSheet, HeaderRowAndUsedRange) {
    const SheetMapping mapping{
        "Logins", 0, {{0, "Site", Field::website}, {1, "PW", Field::password}}};
    Rows rows = {{"Site", "PW"}, {"a.example", "1"}, {"b.example", "2"}, {"c.example", "3"}};
    EXPECT_EQ(describe(logins_from_sheet(make_sheet(rows), mapping, "import")),
              (std::vector<std::string>{"importr2 2 |  | a.example |  |  | [1] |  |",
                                        "importr3 3 |  | b.example |  |  | [2] |  |",
                                        "importr4 4 |  | c.example |  |  | [3] |  |"}));

    // Below a header row above the used range, every stored row counts.
    const Sheet lower = make_sheet({{"a.example", "1"}}, 6);
    EXPECT_EQ(describe(logins_from_sheet(lower, mapping, "s3")),
              (std::vector<std::string>{"s3r7 7 |  | a.example |  |  | [1] |  |"}));

    // A header row at the last stored row (3), past the end (9) or at the largest u64 leaves no
    // rows below it; the largest value also yields nothing, so adding one to it does not wrap
    // around to row 0.
    for (std::uint64_t header_row : {std::uint64_t{3}, std::uint64_t{9}, ~std::uint64_t{0}}) {
        auto copy = mapping;
        copy.header_row = header_row;
        EXPECT_TRUE(logins_from_sheet(make_sheet(rows), copy, "p").empty()) << header_row;
    }
    // A sheet with no rows yields no logins.
    EXPECT_TRUE(logins_from_sheet(make_sheet({}), mapping, "p").empty());
}

// Every login's first extra carries the 10,000-character header as its label, and the label
// members compare equal across the logins, matching the single shared copy per column described
// below.
TEST(LoginsFromSheet, ExtraColumnLabelIsSharedByTheRows) {
    // A header may hold 10,000 characters in each of 200 columns; copied into each of 50,000
    // rows it would take a hundred gigabytes.
    const std::string long_header(10'000, 'h');
    const SheetMapping mapping{
        "Logins", 0, {{0, SecretString(long_header), Field::extra}, {1, "", Field::extra}}};
    const Sheet sheet =
        make_sheet({{SecretString(long_header), ""}, {"1", "a"}, {"2", "b"}, {"3", ""}});
    // The row {"3", ""} still yields a login because its first extra has a value, giving three
    // logins in all.
    const auto logins = logins_from_sheet(sheet, mapping, "p");
    ASSERT_EQ(logins.size(), 3u);
    for (const auto& login : logins) {
        EXPECT_EQ(login.extras[0].label_text(), long_header);
        EXPECT_EQ(login.extras[0].label, logins[0].extras[0].label);  // one copy for the column
    }
    // Column 1 has an empty header, so its label is the letter B, and it is shared across rows
    // just like the long one.
    EXPECT_EQ(logins[1].extras[1].label_text(), "B");
    EXPECT_EQ(logins[1].extras[1].label, logins[0].extras[1].label);
}

// Within a row, a later non-blank cell for the same field replaces an earlier one. Row 2 takes
// "c.example" over the two Site values, while in row 3 the blank " " URL leaves the Site value in
// place and "bob" replaces "ann". An empty later cell, like Login in row 2, changes nothing.
TEST(LoginsFromSheet, RepeatedFieldLastCellWins) {
    // Only the wizard's preview of a mapping it reports as invalid gets here.
    const SheetMapping mapping{"Logins",
                               0,
                               {{0, "Site", Field::website},
                                {1, "URL", Field::website},
                                {2, "User", Field::username},
                                {3, "Login", Field::username}}};
    const Sheet sheet = make_sheet({{"Site", "URL", "User", "Login"},
                                    {"a.example b.example", "c.example", "ann", ""},
                                    {"a.example b.example", " ", "ann", "bob"}});
    EXPECT_EQ(
        describe(logins_from_sheet(sheet, mapping, "preview")),
        (std::vector<std::string>{"previewr2 2 |  | c.example | ann |  | [] |  |",
                                  "previewr3 3 |  | a.example b.example | bob |  | [] |  |"}));
}

// ---- Names and titles --------------------------------------------------------------------------

TEST(LoginName, UsernameElseEmail) {
    // login_name trims the username and falls back to the trimmed email when the username is
    // blank; a default Login yields an empty name.
    Login login;
    login.username = "  ";
    login.email = " ann.mail ";
    EXPECT_EQ(login_name(login), "ann.mail");
    login.username = " ann ";
    EXPECT_EQ(login_name(login), "ann");
    EXPECT_EQ(login_name(Login{}), "");
}

TEST(DisplayTitle, TitleElseHostElseNoName) {
    struct Row {
        std::string title;
        std::vector<SecretString> websites;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {" Bank ", {"bank.example"}, "Bank"},
        {"", {"www.Example.org/login"}, "www.example.org"},
        {"\u00A0", {"not a site", "xn--bcher-kva.example"}, "b\u00FCcher.example"},
        {"", {"not a site"}, "(no name)"},
        {"", {}, "(no name)"},
    };
    for (const auto& row : rows) {
        const Login login = make_login(row.title, row.websites, "");
        EXPECT_EQ(display_title(login).view(), row.expected) << row.expected;
    }
}

TEST(DuplicateKey, SiteOrTitleAndName) {
    struct Row {
        std::string title;
        std::vector<SecretString> websites;
        std::string name;
        std::string site;
        std::string expected_name;
    };
    const std::vector<Row> rows = {
        {"Shop", {"www.shop.example"}, "Ann", "shop.example", "ann"},
        {"Other", {"https://SHOP.example/x"}, " ANN ", "shop.example", "ann"},
        {"", {"www.www.example.org"}, "", "example.org", ""},
        {"", {"not a site", "http://www.b\u00FCcher.example"}, "", "xn--bcher-kva.example", ""},
        {" My BANK ", {"not a site"}, "\u0130", "my bank", "i\u0307"},
        {" My BANK ", {}, "Ann", "my bank", "ann"},
    };
    for (const auto& row : rows) {
        const DuplicateKey key = duplicate_key(row.title, row.websites, row.name);
        EXPECT_EQ(key.site.view(), row.site) << row.title;
        EXPECT_EQ(key.name.view(), row.expected_name) << row.title;
    }
}

// ---- Preview -----------------------------------------------------------------------------------

TEST(PreviewRows, FirstLoginsMaskedAndShortened) {
    // Twenty logins are cut to kPreviewRows, which gives eight here, or kept at all twenty when
    // the limit is 50.
    std::vector<Login> logins;
    for (int i = 0; i < 20; ++i)
        logins.push_back(make_login("T", {}, "u", "", i + 2));
    EXPECT_EQ(preview_rows(logins, kPreviewRows).size(), 8u);
    EXPECT_EQ(preview_rows(logins, 50).size(), 20u);

    // The username is blank, so the preview shows the email as the name, and both websites are
    // joined by a space.
    Login login = make_login("", {"a.example", "b.example"}, "  ", "secret", 7);
    login.email = "ann@mail";
    std::string notes;
    for (int i = 0; i < 100; ++i)
        notes += i % 2 ? "\u00E9" : "x";  // 100 characters, 150 bytes
    login.notes = notes;
    const auto rows = preview_rows(std::span(&login, 1), 8);
    ASSERT_EQ(rows.size(), 1u);
    // Notes are cut by characters, not bytes: 80 characters alternating x and é take 40 + 40×2 =
    // 120 bytes.
    EXPECT_EQ(rows[0].notes.view(), notes.substr(0, 120));  // 80 characters
    // The JSON keys come in the order row, title, website, username, password, notes. A non-empty
    // password is shown as eight bullets whatever its length, and the empty title stays empty
    // rather than falling back to display_title.
    EXPECT_EQ(compact(to_json(rows[0])),
              R"({"row":7,"title":"","website":"a.example b.example","username":"ann@mail",)"
              R"("password":"••••••••","notes":")" +
                  notes.substr(0, 120) + R"("})");
    // An empty password previews as empty, not as bullets, so the preview still shows which rows
    // lack one.
    login.password.clear();
    EXPECT_EQ(preview_rows(std::span(&login, 1), 8)[0].password, "");
}

// ---- Import review -----------------------------------------------------------------------------

std::vector<std::string> warnings_of(const ReviewItem& item) {
    // review_warning_text turns each warning value into its user-facing sentence, so the
    // expectations compare text.
    std::vector<std::string> out;
    for (auto w : item.warnings)
        out.emplace_back(review_warning_text(w));
    return out;
}

TEST(ReviewImport, WarningsInOrderAndDuplicates) {
    // Rows 2 and 3 share site shop.example and name ann. Rows 6 and 7 share site "bank", taken
    // from the title because "not a site" does not parse, and name ann. Only the later row of each
    // pair gets the in-file duplicate warning.
    const std::vector<Login> logins = {
        make_login("Shop", {"www.shop.example"}, "Ann", "pw", 2),
        make_login("Shop again", {"shop.example/x"}, "ANN", "pw", 3),
        make_login("Printer", {"not a site"}, "admin", "pw", 4),
        make_login("Notes only", {}, "admin", "pw", 5),
        make_login("bank", {"not a site"}, "ann", "", 6),
        make_login("Bank", {}, "Ann", "pw", 7),
    };
    // The vault's "Bank" entry without websites has the key of rows 6 and 7, while the other two
    // entries match no row.
    const std::vector<VaultEntry> vault = {
        make_entry("Elsewhere", {"other.example"}, "ann"),
        make_entry("Bank", {}, "ann"),
        make_entry("Bank (second)", {}, "ann"),
    };
    const auto items = review_import(logins, vault);
    ASSERT_EQ(items.size(), 6u);

    EXPECT_TRUE(items[0].warnings.empty());
    EXPECT_EQ(warnings_of(items[1]),
              (std::vector<std::string>{"Appears more than once in this file."}));
    EXPECT_EQ(warnings_of(items[2]),
              (std::vector<std::string>{"The website isn't a web address, so the browser "
                                        "extension won't offer this login."}));
    // "Notes only" has no website at all and gets no warning, so the website warning needs a
    // website that fails to parse.
    EXPECT_TRUE(items[3].warnings.empty());
    // The warnings come in a fixed order: missing password, website not a web address, then the
    // vault match.
    EXPECT_EQ(warnings_of(items[4]),
              (std::vector<std::string>{"No password in this row.",
                                        "The website isn't a web address, so the browser "
                                        "extension won't offer this login.",
                                        "Looks like a login already in your vault."}));
    EXPECT_EQ(warnings_of(items[5]),
              (std::vector<std::string>{"Appears more than once in this file.",
                                        "Looks like a login already in your vault."}));
    // duplicate_of holds the matching vault entry's title. Items that match the vault start
    // unselected, while the warning-free item starts selected.
    EXPECT_EQ(items[5].duplicate_of, SecretString("Bank"));  // the first entry with the key
    EXPECT_FALSE(items[5].selected);
    EXPECT_TRUE(items[0].selected);

    // The JSON lists index, row, title, website, username, has_password in place of the password,
    // duplicate_of, the warning sentences and selected; duplicate_of is null when nothing matched,
    // as the next check shows.
    EXPECT_EQ(compact(to_json(items[4])),
              R"({"index":4,"row":6,"title":"bank","website":"not a site","username":"ann",)"
              R"("has_password":false,"duplicate_of":"Bank","warnings":["No password in this )"
              R"(row.","The website isn't a web address, so the browser extension won't offer )"
              R"(this login.","Looks like a login already in your vault."],"selected":false})");
    EXPECT_EQ(compact(to_json(items[0])),
              R"({"index":0,"row":2,"title":"Shop","website":"www.shop.example","username":)"
              R"("Ann","has_password":true,"duplicate_of":null,"warnings":[],"selected":true})");
}

TEST(ReviewImport, TitleAndNameShownAsTheyAreUsed) {
    // With a blank title and username, the review shows what the import would store:
    // display_title's lower-cased host and login_name's trimmed email.
    Login login = make_login("", {"www.B\u00FCcher.example/konto"}, " ", "pw", 9);
    login.email = " ann@mail ";
    const auto items = review_import(std::span(&login, 1), {});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title.view(), "www.b\u00FCcher.example");
    EXPECT_EQ(items[0].username.view(), "ann@mail");
    // index is the position in the input list, while row keeps the sheet row 9.
    EXPECT_EQ(items[0].index, 0u);
    EXPECT_EQ(items[0].row, 9u);
}

// ---- Import ------------------------------------------------------------------------------------

TEST(EntryFromLogin, NotesKeepEmailAndExtras) {
    Login login = make_login("", {"www.example.org/login", "b.example"}, "ann", " pw ", 4);
    login.email = "ann.mail";
    login.notes = "old";
    login.extras.push_back({"PIN hint", "cat"});
    // The entry gets a fresh version-4 UUID and a UTC timestamp in whole seconds, with modified
    // equal to created. The title falls back to display_title and the password keeps its spaces.
    auto entry = entry_from_login(login);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(std::regex_match(
        std::string(entry->id.view()),
        std::regex(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")));
    EXPECT_TRUE(std::regex_match(std::string(entry->created.view()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(entry->modified, entry->created);
    EXPECT_EQ(entry->title.view(), "www.example.org");
    EXPECT_EQ(entry->websites, login.websites);
    EXPECT_EQ(entry->username.view(), "ann");
    EXPECT_EQ(entry->password.view(), " pw ");
    // Notes are the old notes, then "Email: …" for an email not used as the username, then "label:
    // value" for each extra, joined by line feeds.
    EXPECT_EQ(entry->notes.view(), "old\nEmail: ann.mail\nPIN hint: cat");

    // With the username cleared, the email becomes the username and drops out of the notes; with
    // no old notes the extras start the text without a leading line feed.
    login.username.clear();
    login.notes.clear();
    entry = entry_from_login(login);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->username.view(), "ann.mail");
    EXPECT_EQ(entry->notes.view(), "PIN hint: cat");

    // With no email, extras or notes the notes are empty, and a non-blank title is used as it is.
    login.email.clear();
    login.extras.clear();
    login.title = "Example";
    entry = entry_from_login(login);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->title.view(), "Example");
    EXPECT_EQ(entry->username.view(), "");
    EXPECT_EQ(entry->notes.view(), "");
    // Each call draws a new id, so converting the same login twice gives two distinct entries.
    EXPECT_NE(entry_from_login(login)->id, entry->id);
}

TEST(LoginFromEntry, CopiesTheEntry) {
    // login_from_entry copies the id, title, websites, username, password and notes; row is 0, and
    // email and extras stay empty.
    VaultEntry entry = make_entry("Bank", {"bank.example", "x"}, "ann");
    entry.id = "0d3c1f5e-7a2b-4c8d-9e0f-112233445566";
    entry.password = " pw ";
    entry.notes = "n";
    const Login login = login_from_entry(entry);
    EXPECT_EQ(
        describe(login),
        "0d3c1f5e-7a2b-4c8d-9e0f-112233445566 0 | Bank | bank.example x | ann |  | [ pw ] | n |");
}

// ---- A real workbook, end to end ---------------------------------------------------------------

TEST(LoginsEndToEnd, WorkbookToReview) {
    // The wizard's steps run in order on one sheet: header guess, mapping guess, validation and
    // header check all come before any row is read.
    auto loaded = load_spreadsheet(QUILLNEST_TEST_DATA "/logins/accounts.xlsx", std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto sheet = find_sheet(loaded->workbook, "Accounts");
    ASSERT_TRUE(sheet);
    const Sheet& accounts = **sheet;

    const std::uint64_t header_row = guess_header_row(accounts);
    EXPECT_EQ(header_row, 2u);  // spreadsheet row 3, below a title line and a date
    // With header row 2, the exact "Password" column takes the password, so "Password hint"
    // becomes extra, and the second notes column stays notes.
    const SheetMapping mapping = guess_mapping(accounts, header_row);
    std::string fields;
    for (const auto& column : mapping.columns) {
        fields +=
            std::string(column.header.view()) + "=" + std::string(field_name(column.field)) + " ";
    }
    EXPECT_EQ(fields,
              "Service=title Login URL=website User name=username E-mail=email "
              "Password hint=extra Password=password Notes=notes Comments=notes PIN=extra ");
    ASSERT_TRUE(validate_mapping(mapping));
    ASSERT_TRUE(check_mapping_headers(accounts, mapping));

    // Data starts at row 4, one below the header in spreadsheet row 3; no login comes from row 8,
    // and the Printer row keeps its empty password.
    const auto logins = logins_from_sheet(accounts, mapping, "import");
    const std::vector<std::string> expected = {
        "importr4 4 | Bank | https://www.bank.example/login | ann | ann@mail.example | [s3cret!] "
        "| joint account | Password hint=pet PIN=1234",
        "importr5 5 | Shop | shop.example www.shop.example shop.example/de |  | ann@mail.example "
        "| [ two spaces ] | loyalty card |",
        "importr6 6 |  | www.B\u00FCcher.example/konto | Ann |  | [b\u00FCcher] |  |",
        "importr7 7 | Printer | not a site | admin |  | [] |  |",
        "importr9 9 | Bank | bank.example | ANN |  | [other] |  |",
    };
    EXPECT_EQ(describe(logins), expected);

    // The vault's "My bank" entry shares site bank.example and name ann with rows 4 and 9 despite
    // its different title, so both get the vault warning. Row 9 is also the second occurrence in
    // the file.
    const std::vector<VaultEntry> vault = {make_entry("My bank", {"bank.example"}, "Ann")};
    std::vector<std::string> review;
    for (const auto& item : review_import(logins, vault)) {
        std::string line = std::string(item.title.view()) + ":";
        for (const auto& warning : warnings_of(item))
            line += " " + warning;
        review.push_back(line);
    }
    EXPECT_EQ(review, (std::vector<std::string>{
                          "Bank: Looks like a login already in your vault.",
                          "Shop:",
                          "www.b\u00FCcher.example:",
                          "Printer: No password in this row. The website isn't a web address, so "
                          "the browser extension won't offer this login.",
                          "Bank: Appears more than once in this file. Looks like a login already "
                          "in your vault.",
                      }));

    // The first login has a username, so its email goes into the notes, followed by its two extras
    // in column order.
    auto entry = entry_from_login(logins[0]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->notes.view(),
              "joint account\nEmail: ann@mail.example\nPassword hint: pet\nPIN: 1234");
}

}  // namespace
}  // namespace quillnest
