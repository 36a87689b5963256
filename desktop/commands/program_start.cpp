/*
 * Builds the shared command context at start-up: creates the data folder, builds the one Core from
 * the settings and vault paths, and records the task executor.
 */
#include "commands/program_start.h"

#include "paths/data_paths.h"
#include "paths/file_write.h"

namespace quillnest::commands {

ProgramFiles program_files() {
    return ProgramFiles{data_dir(), settings_path(), vault_path(), kNewVaultKdf};
}

std::shared_ptr<CommandContext> start_program_state(const ProgramFiles& files,
                                                    asio::any_io_executor tasks) {
    (void)create_folders(files.data_folder);
    // The services in app stay empty here, so commands that need one answer the internal-error
    // text until the caller fills them in.
    auto context = std::make_shared<CommandContext>();
    // Core::create reads the linked workbook itself: nothing here reads it again.
    context->core = state::Core::create(files.settings, files.vault, files.kdf);
    context->tasks = std::move(tasks);
    return context;
}

}  // namespace quillnest::commands
