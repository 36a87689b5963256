#include "update/installer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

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

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Flushes every file of the staged tree (one syncfs for the file system that holds it) and the
// folder the swap renames in.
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

IoError exec_program(const std::filesystem::path& program) {
    const std::string path = program.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    return IoError::last();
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
