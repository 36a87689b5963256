#pragma once
// The file dialogs through GTK 3's GtkFileChooserNative.
//
// Each dialog is built and shown on the main loop (a call from another thread is posted there)
// and answered from its "response" signal, so no thread waits while it is open. It is modal to
// the program's active window when there is one. The one filter matches its extensions in any
// letter case. A save dialog asks before it replaces an existing file. Anything but Accept
// (Cancel, Escape, closing the window) answers nothing, and so does a chosen entry that is not
// a local file.
#include "platform/file_dialogs.h"

typedef struct _GtkFileFilter GtkFileFilter;

namespace quillnest::platform {

// The dialog's one filter: its name, and one pattern per extension that matches it in any letter
// case. A floating reference, as gtk_file_chooser_add_filter takes it.
GtkFileFilter* new_file_filter(const FileFilter& filter);

class GtkFileDialogs final : public FileDialogs {
  public:
    void show(FileDialogRequest request, FileDialogDone done) override;
};

}  // namespace quillnest::platform
