#pragma once

// Putting a verified package in place of the running program's folder, and restarting into it.
//
// The install folder holds the programs side by side. The package is unpacked into a staging
// folder beside it (same parent, so the same file system), ".<folder name>.update-<16 hex>";
// the programs are checked there, everything is flushed to the disk, and the two folders swap
// names in one step (renameat2 with RENAME_EXCHANGE): at every moment the install folder's name
// holds a whole version, the old or the new. The state is locked, the hooks release what the new
// process must own (the D-Bus name; every descriptor is close-on-exec), and the new program
// replaces this process (execv, same process id). If that fails, the folders swap back and the
// old program is started the same way; the new version's folder is then removed.
//
// The staging name left behind after a swap holds the old version; the next start removes it
// (remove_update_leftovers), as it removes the staging folder of an install that was cut short.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/os_error.h"
#include "update/package.h"

namespace quillnest::update {

// The three programs of the product folder.
inline const std::vector<std::string> kProductPrograms = {"Quillnest", "quillnest-desktop",
                                                          "quillnest-native-host"};

inline constexpr std::string_view kLeftoverMarker = ".update-";

struct InstallLayout {
    std::filesystem::path folder;       // the install folder, absolute
    std::vector<std::string> programs;  // must be in the new version, regular and executable
    std::string program;                // the one to start, one of programs
};

// The running program's layout: its own folder and name (from /proc/self/exe) and the
// product's three programs. Nothing when the system cannot tell where we run from.
std::optional<InstallLayout> running_program_layout();

// Whether an install may replace the layout's folder: it must be an installed program folder,
// one that holds the product's programs as a release package lays them out, the running one
// among them. A build folder (bin/ beside the build's other outputs, named quillnest-desktop
// with no Quillnest) is not one: swapping it would throw away whatever else the build put
// there. The failure is the reason, for the install message.
inline constexpr std::string_view kNotInstalledFolderText =
    "this copy of Quillnest does not run from an installed program folder";
std::expected<void, std::string> check_install_folder(const InstallLayout& layout);

// What the program must do around the restart; the application supplies it.
class RestartHooks {
  public:
    virtual ~RestartHooks() = default;
    // Locks the state: no open vault or decrypted workbook outlives this process image.
    virtual void lock_before_exit() = 0;
    // Releases what the new process must own (the D-Bus name); runs just before execv.
    virtual void release_before_exec() = 0;
    // Neither the new nor the old program could be started: this process goes on.
    virtual void resume_after_failed_exec() = 0;
};

// Replaces the process with the program; returns only when that failed. Tests replace it.
using ExecProgram = std::function<IoError(const std::filesystem::path& program)>;
IoError exec_program(const std::filesystem::path& program);
// The same with arguments after the program's name (a restart keeps the command line). Every
// descriptor from 3 up is marked close-on-exec first, whatever opened it (a library's socket
// left inheritable would keep a listener or a window of the old image alive), so the new
// program starts with the standard streams only, and with SIGPIPE at its default (this
// program ignores it). If execv fails they stay open as they were, and SIGPIPE as it was.
IoError exec_program_with(const std::filesystem::path& program,
                          std::span<const std::string> arguments);

struct InstallError {
    PackageError package;  // Io carries system failures
    std::string text() const { return package.text(); }
};

// Unpacks the verified package beside the install folder, checks and flushes it, swaps the
// folders and restarts. Returns only on failure; the install folder then holds what it held
// before, and the staging folder is gone.
std::expected<void, InstallError> install_package(std::span<const std::uint8_t> package,
                                                  const InstallLayout& layout, RestartHooks& hooks,
                                                  const ExecProgram& exec = exec_program,
                                                  const ExtractLimits& limits = {});

// A program that an update started in place of the old one (execv keeps the process) inherits
// the old image's children: its web processes, a browser it opened. Nothing in the new image
// waits for them, so each would stay a zombie once it ends. Waits for each on a thread of its
// own. Call first in main, before this image starts any child of its own.
void reap_children_of_earlier_image();

// Removes the staging and old-version folders that an earlier install left beside the install
// folder. Failures are ignored.
void remove_update_leftovers(const std::filesystem::path& install_folder);

// Exchanges two paths' names in one step and flushes their common parent folder.
std::expected<void, IoError> swap_folders(const std::filesystem::path& a,
                                          const std::filesystem::path& b);

}  // namespace quillnest::update
