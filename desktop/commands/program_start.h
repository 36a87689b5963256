#pragma once

// The program's state as start-up builds it, in the order the program's main runs it; the tests
// of start-up call the same function.
//
// The data folder is created (a failure is not an error here: the reads and writes in it report
// their own), then the one Core is built from settings.json, which reads an unencrypted linked
// workbook once, before the window shows the state; an encrypted one waits for its password.
// The platform services (dialogs, opener, clipboard, browser folders, updater) are the caller's
// to add.

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

#include "commands/command_context.h"
#include "vault/vault_file.h"

namespace quillnest::commands {

struct ProgramFiles {
    std::filesystem::path data_folder;
    std::filesystem::path settings;
    std::filesystem::path vault;
    KdfParams kdf;  // for new vaults and new master passwords
};

// The data folder, settings.json and vault.quillnest of this process's environment, with the
// product's key-derivation costs.
ProgramFiles program_files();

// The command context with its Core; task commands run on `tasks`.
std::shared_ptr<CommandContext> start_program_state(const ProgramFiles& files,
                                                    asio::any_io_executor tasks);

}  // namespace quillnest::commands
