/*
 * Tests reading, writing and loading the settings file. read_settings takes a JSON object or an
 * array of values in key order, fills defaults for what is missing, and skips unknown keys at the
 * top and inside excel. It refuses malformed text and wrong types. settings_file_text writes every
 * key in a fixed order, and read_settings reads that back unchanged. load_settings uses defaults
 * when the file is missing or is not a regular file, snaps unsupported times in memory only, and
 * sets an unreadable file aside under a fixed name.
 */
#include "state/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace quillnest::state {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Three columns under header row 0, matching mapping_json below and the writer's golden bytes.
SheetMapping logins_mapping() {
    return SheetMapping{"Logins",
                        0,
                        {{0, "Site", Field::website},
                         {1, "User", Field::username},
                         {2, "Password", Field::password}}};
}

TEST(Settings, ReaderTable) {
    Settings defaults;
    Settings version7 = defaults;
    version7.version = 7;
    Settings vault = defaults;
    vault.mode = Mode::vault;
    vault.onboarded = true;
    // The reader keeps these unsupported times as read; load_settings is what snaps them.
    Settings unsnapped = defaults;
    unsnapped.idle_lock_minutes = 7;
    unsnapped.clipboard_clear_seconds = 10;
    Settings seen = defaults;
    // Duplicates and an empty name are kept as read.
    seen.extensions_seen = {"chrome", "chrome", ""};
    Settings excel = defaults;
    excel.mode = Mode::excel;
    excel.excel = ExcelSource{"/home/u/Logins.xlsx", logins_mapping(), true};

    const std::string mapping_json =
        R"({"sheet":"Logins","header_row":0,"columns":[{"column":0,"header":"Site","field":"website"},)"
        R"({"column":1,"header":"User","field":"username"},{"column":2,"header":"Password","field":"password"}]})";

    // expected holds the Settings the text must give, or nullopt when the text must be refused.
    struct Row {
        std::string name;
        std::string text;
        std::optional<Settings> expected;  // nullopt: unreadable
    };
    // The array form follows the writer's key order, so [1,true,"vault"] sets version, onboarded
    // and mode, and 11 values are one too many for the ten keys. Refused texts include a
    // byte-order mark, duplicate keys, comments, a trailing comma and trailing text. Also refused
    // are a whole number written with a fraction, a number above 32 bits, null or numeric flags, a
    // capitalised mode, excel without encrypted, and an unknown key inside mapping.
    const std::vector<Row> rows = {
        {"empty object", "{}", defaults},
        {"empty array", "[]", defaults},
        {"blanks around", " \n{}\n\t", defaults},
        {"version kept", R"({"version":7})", version7},
        {"array form, trailing defaults", R"([1,true,"vault"])", vault},
        {"unknown keys skipped", R"({"mode":"vault","onboarded":true,"theme":{"x":[1,2]}})",
         vault},
        {"times not snapped by the reader", R"({"idle_lock_minutes":7,"clipboard_clear_seconds":10})",
         unsnapped},
        {"duplicates kept in extensions_seen", R"({"extensions_seen":["chrome","chrome",""]})",
         seen},
        {"excel source, extra key skipped",
         R"({"mode":"excel","excel":{"path":"/home/u/Logins.xlsx","mapping":)" + mapping_json +
             R"(,"encrypted":true,"note":1}})",
         excel},
        {"empty file", "", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"duplicate key", R"({"mode":"vault","mode":"none"})", std::nullopt},
        {"trailing comma", R"({"mode":"vault",})", std::nullopt},
        {"comment", "{/* c */}", std::nullopt},
        {"line comment", "{}\n// c", std::nullopt},
        {"text after the value", "{} {}", std::nullopt},
        {"invalid UTF-8", "{\"x\":\"\xC3\x28\"}", std::nullopt},
        {"not an object", R"("vault")", std::nullopt},
        {"idle as a string", R"({"idle_lock_minutes":"15"})", std::nullopt},
        {"idle with a fraction", R"({"idle_lock_minutes":15.0})", std::nullopt},
        {"idle beyond 32 bits", R"({"idle_lock_minutes":4294967296})", std::nullopt},
        {"flag as null", R"({"auto_update_check":null})", std::nullopt},
        {"flag as a number", R"({"onboarded":1})", std::nullopt},
        {"mode with a capital", R"({"mode":"Vault"})", std::nullopt},
        {"excel as an array", R"({"excel":[]})", std::nullopt},
        {"excel without encrypted",
         R"({"excel":{"path":"p","mapping":)" + mapping_json + "}}", std::nullopt},
        {"mapping with an unknown key",
         R"({"excel":{"path":"p","encrypted":false,"mapping":{"sheet":"S","header_row":0,"columns":[],"x":1}}})",
         std::nullopt},
        {"extensions_seen with a number", R"({"extensions_seen":["chrome",1]})", std::nullopt},
        {"array too long", "[1,false,\"none\",null,15,30,true,false,[],true,1]", std::nullopt},
    };
    for (const Row& row : rows) {
        auto settings = read_settings(row.text);
        if (row.expected) {
            // An unexpected refusal prints its error text beside the row name.
            ASSERT_TRUE(settings) << row.name << ": " << settings.error().text();
            EXPECT_EQ(*settings, *row.expected) << row.name;
        } else {
            EXPECT_FALSE(settings) << row.name;
        }
    }
}

TEST(Settings, WriterGoldenBytes) {
    Settings settings;
    settings.onboarded = true;
    settings.mode = Mode::excel;
    settings.excel = ExcelSource{"/home/u/Logins \"2024\".xlsx", logins_mapping(), false};
    settings.idle_lock_minutes = 5;
    settings.extensions_seen = {"chrome"};
    // Two-space indents, one key per line, quotes in the path escaped and a final newline; version
    // is written as 1.
    const std::string expected = R"({
  "version": 1,
  "onboarded": true,
  "mode": "excel",
  "excel": {
    "path": "/home/u/Logins \"2024\".xlsx",
    "mapping": {
      "sheet": "Logins",
      "header_row": 0,
      "columns": [
        {
          "column": 0,
          "header": "Site",
          "field": "website"
        },
        {
          "column": 1,
          "header": "User",
          "field": "username"
        },
        {
          "column": 2,
          "header": "Password",
          "field": "password"
        }
      ]
    },
    "encrypted": false
  },
  "idle_lock_minutes": 5,
  "clipboard_clear_seconds": 30,
  "browser_integration": true,
  "browser_step_done": false,
  "extensions_seen": [
    "chrome"
  ],
  "auto_update_check": true
}
)";
    auto text = settings_file_text(settings);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, expected);
    // What we write reads back the same.
    auto back = read_settings(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, settings);

    // With defaults, every key is still written, and excel appears as null.
    const std::string defaults = R"({
  "version": 1,
  "onboarded": false,
  "mode": "none",
  "excel": null,
  "idle_lock_minutes": 15,
  "clipboard_clear_seconds": 30,
  "browser_integration": true,
  "browser_step_done": false,
  "extensions_seen": [],
  "auto_update_check": true
}
)";
    EXPECT_EQ(*settings_file_text(Settings{}), defaults);
}

TEST(Settings, LoadKeepsWhatItCannotRead) {
    testing::TempFolder folder;
    const fs::path path = folder / "settings.json";
    const fs::path aside = folder / "settings.json.unreadable";

    // No file: defaults, and nothing is created.
    LoadedSettings missing = load_settings(path);
    // A missing file gives defaults and creates nothing.
    EXPECT_EQ(missing.source, SettingsSource::Defaults);
    EXPECT_EQ(missing.settings, Settings{});
    EXPECT_FALSE(fs::exists(path));

    // Unsupported times are snapped in memory; the file keeps its numbers.
    const std::string odd = R"({"idle_lock_minutes":7,"clipboard_clear_seconds":10,"version":7})";
    write_file(path, odd);
    LoadedSettings snapped = load_settings(path);
    EXPECT_EQ(snapped.source, SettingsSource::File);
    EXPECT_EQ(snapped.settings.idle_lock_minutes, 15u);
    EXPECT_EQ(snapped.settings.clipboard_clear_seconds, 30u);
    // A version other than the writer's 1 is kept as read.
    EXPECT_EQ(snapped.settings.version, 7u);
    EXPECT_EQ(read_file(path), odd);

    // A broken file is set aside, replacing the one an earlier start set aside.
    write_file(aside, "older");
    write_file(path, R"({"mode":"Vault"})");
    LoadedSettings broken = load_settings(path);
    // The capitalised mode is refused, so the file is moved to the .unreadable name, replacing the
    // older copy, and defaults are used.
    EXPECT_EQ(broken.source, SettingsSource::SetAside);
    EXPECT_EQ(broken.settings, Settings{});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(aside), R"({"mode":"Vault"})");

    // An empty file is unreadable too.
    write_file(path, "");
    EXPECT_EQ(load_settings(path).source, SettingsSource::SetAside);
    // The empty file's bytes now replace the earlier set-aside copy.
    EXPECT_EQ(read_file(aside), "");

    // A folder in its place is left alone.
    fs::create_directory(path);
    // A directory at the path counts as no file: defaults are used, and the directory is neither
    // moved nor removed.
    EXPECT_EQ(load_settings(path).source, SettingsSource::Defaults);
    EXPECT_TRUE(fs::is_directory(path));
    fs::remove(path);

    // A pipe in its place cannot hang start-up.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // load_settings returns defaults without waiting for a writer on the pipe.
    EXPECT_EQ(load_settings(path).source, SettingsSource::Defaults);
}

}  // namespace
}  // namespace quillnest::state
