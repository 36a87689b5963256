// The dialogs' filters as GTK applies them (no display needed): GTK 3's patterns are
// case-sensitive, ours match every letter case.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/gtk_file_dialogs.h"

namespace quillnest::platform {
namespace {

bool shows(GtkFileFilter* filter, const char* name) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info);
}

TEST(GtkFileFilter, ShowsTheExtensionsInAnyLetterCaseAndNothingElse) {
    GtkFileFilter* filter = new_file_filter({"Spreadsheet", {"xlsx", "xlsm", "xls", "csv"}});
    g_object_ref_sink(filter);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Spreadsheet");
    for (const char* name : {"Logins.xlsx", "LOGINS.XLSX", "a.XlSm", "old.XLS", "export.Csv"})
        EXPECT_TRUE(shows(filter, name)) << name;
    for (const char* name : {"Logins.xlsx.bak", "xlsx", "notes.txt", "a.quillnest", "a.xl"})
        EXPECT_FALSE(shows(filter, name)) << name;
    g_object_unref(filter);
}

}  // namespace
}  // namespace quillnest::platform
