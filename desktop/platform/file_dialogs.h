#pragma once
// The native file dialogs the commands show: one file to open, or a place to save one.
//
// A dialog is asynchronous: `show` returns at once and the outcome arrives later through the
// callback, on the main loop's thread, so no thread is held while the user looks for a file.
// The program's implementation is GTK's (gtk_file_dialogs.h); the command layer and its tests
// see only this interface.
//
// The outcome is the chosen path exactly as the file system names it (bytes, which need not be
// valid UTF-8), or nothing when the user cancelled or chose something that is not a local file.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::platform {

struct FileFilter {
    std::string name;                     // e.g. "Excel workbook"
    std::vector<std::string> extensions;  // without the dot, e.g. "xlsx"

    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct FileDialogRequest {
    enum class Kind { open, save };

    Kind kind = Kind::open;
    std::string title;
    FileFilter filter;           // the one filter shown
    std::string suggested_name;  // save dialogs only: the name filled in

    friend bool operator==(const FileDialogRequest&, const FileDialogRequest&) = default;
};

// Called once with the chosen path, or with nothing. A dialog that can no longer be shown (the
// main loop has ended) never calls it; its owner then answers on its own (see the command layer).
using FileDialogDone = std::function<void(std::optional<std::string> path)>;

class FileDialogs {
  public:
    virtual ~FileDialogs() = default;

    // Shows the dialog. Safe from any thread; `done` runs on the main loop's thread.
    virtual void show(FileDialogRequest request, FileDialogDone done) = 0;
};

// A glob that matches names ending in ".<extension>" in any letter case, e.g. "*.[xX][lL][sS]":
// GTK 3's filter patterns are case-sensitive, and Report.XLSX is as much a workbook as
// report.xlsx. Characters other than ASCII letters are written as they are.
std::string extension_pattern(std::string_view extension);

}  // namespace quillnest::platform
