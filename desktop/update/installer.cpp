#include "update/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/random.h"
#include "paths/file_write.h"
#include "platform/process_start.h"
#include "platform/unique_fd.h"

namespace quillnest::update {
namespace {

std::unexpected<InstallError> fail_io(IoError error) {
    return std::unexpected(InstallError{PackageError{PackageFailure::Io, std::move(error)}});
}

std::string leftover_prefix(const std::filesystem::path& install_folder) {
    return "." + install_folder.filename().string() + std::string(kLeftoverMarker);
}

// A fresh, private folder beside the install folder; it gets the install folder's permissions
// once it is whole.
std::expected<std::filesystem::path, IoError> make_staging_folder(
    const std::filesystem::path& install_folder) {
    auto suffix = random_u64();
    if (!suffix)
        return std::unexpected(suffix.error());
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*suffix));
    const auto staging = install_folder.parent_path() / (leftover_prefix(install_folder) + hex);
    if (::mkdir(staging.c_str(), 0700) != 0)
        return std::unexpected(IoError::last());
    return staging;
}

// Every descriptor from 3 up, in one call where the kernel has it (5.11 and later), else one by
// one from /proc/self/fd.
void mark_descriptors_close_on_exec() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || end == entry->d_name || fd < 3 || fd == own)
            continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0)
            ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Flushes every file of the staged tree: one syncfs for the file system that holds it. The
// folder the swap renames in is flushed by swap_folders.
std::expected<void, IoError> flush_staging(const std::filesystem::path& staging) {
    platform::UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0)
        return std::unexpected(IoError::last());
    return {};
}

}  // namespace

std::optional<InstallLayout> running_program_layout() {
    auto exe = platform::own_executable_path();
    if (!exe || !exe->has_parent_path())
        return std::nullopt;
    return InstallLayout{exe->parent_path(), kProductPrograms, exe->filename().string()};
}

std::expected<void, std::string> check_install_folder(const InstallLayout& layout) {
    if (layout.folder.empty() || !layout.folder.is_absolute())
        return std::unexpected("the program's folder could not be found");
    const bool ours = std::find(layout.programs.begin(), layout.programs.end(), layout.program) !=
                      layout.programs.end();
    bool complete = ours;
    for (const std::string& name : layout.programs) {
        struct stat info {};
        const auto path = layout.folder / name;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            ::access(path.c_str(), X_OK) != 0)
            complete = false;
    }
    if (!complete)
        return std::unexpected(std::string(kNotInstalledFolderText));
    return {};
}

IoError exec_program(const std::filesystem::path& program) {
    return exec_program_with(program, {});
}

IoError exec_program_with(const std::filesystem::path& program,
                          std::span<const std::string> arguments) {
    mark_descriptors_close_on_exec();
    const std::string path = program.string();
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // This program ignores SIGPIPE, and an ignored signal stays ignored across execv: the new
    // program starts with the default, as any program does. If it cannot start, this one goes
    // on ignoring it.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    struct sigaction kept {};
    const bool reset = ::sigaction(SIGPIPE, &default_action, &kept) == 0;
    ::execv(path.c_str(), argv.data());
    IoError failure = IoError::last();
    if (reset)
        ::sigaction(SIGPIPE, &kept, nullptr);
    return failure;
}

std::expected<void, IoError> swap_folders(const std::filesystem::path& a,
                                          const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return std::unexpected(IoError::last());
    return sync_folder(folder_of(a));
}

std::expected<void, InstallError> install_package(std::span<const std::uint8_t> package,
                                                  const InstallLayout& layout, RestartHooks& hooks,
                                                  const ExecProgram& exec,
                                                  const ExtractLimits& limits) {
    remove_update_leftovers(layout.folder);
    struct stat install_info {};
    if (::stat(layout.folder.c_str(), &install_info) != 0 || !S_ISDIR(install_info.st_mode))
        return fail_io(IoError::last());
    auto staging = make_staging_folder(layout.folder);
    if (!staging)
        return fail_io(staging.error());

    auto staged = extract_package(package, *staging, limits);
    if (staged)
        staged = check_programs(*staging, layout.programs);
    if (!staged) {
        remove_quietly(*staging);
        return std::unexpected(InstallError{staged.error()});
    }
    if (::chmod(staging->c_str(), install_info.st_mode & 07777) != 0) {
        auto error = IoError::last();
        remove_quietly(*staging);
        return fail_io(error);
    }
    if (auto flushed = flush_staging(*staging); !flushed) {
        remove_quietly(*staging);
        return fail_io(flushed.error());
    }
    if (auto swapped = swap_folders(*staging, layout.folder); !swapped) {
        remove_quietly(*staging);
        return fail_io(swapped.error());
    }

    hooks.lock_before_exit();
    hooks.release_before_exec();
    const auto program = layout.folder / layout.program;
    IoError failure = exec(program);

    // The new program could not start: put the old version back and start it instead. The
    // staging name holds the new version again; it is of no use any more.
    if (auto back = swap_folders(*staging, layout.folder); back) {
        remove_quietly(*staging);
        exec(program);
    }
    hooks.resume_after_failed_exec();
    return fail_io(IoError::custom("the new version could not be started: " + failure.text()));
}

void reap_children_of_earlier_image() {
    // Every thread's children: the earlier image's threads are gone, and the kernel gave their
    // children to the thread left, but a child is listed under the thread that started it.
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream list(task.path() / "children");
        pid_t pid = 0;
        while (list >> pid)
            children.push_back(pid);
    }
    if (children.empty())
        return;
    // Waits for these children only: the new image's own are waited for by whoever starts them.
    std::thread([children = std::move(children)] {
        for (pid_t pid : children) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }).detach();
}

void remove_update_leftovers(const std::filesystem::path& install_folder) {
    const std::string prefix = leftover_prefix(install_folder);
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(install_folder.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && entry.is_directory(error) && !entry.is_symlink(error))
            remove_quietly(entry.path());
    }
}

}  // namespace quillnest::update
