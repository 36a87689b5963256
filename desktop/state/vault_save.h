#pragma once

// The steps every change of the open vault takes on its way to the disk, shared by the vault's
// own operations and the import: the open vault taken for a change, sealed with the size check,
// and written in the vault file's place. The first two run under the inner mutex, the write
// under the vault-file lock alone.

#include <filesystem>
#include <string>

#include "common/expected.h"
#include "state/core.h"
#include "vault/vault_file.h"

namespace quillnest::state {

// The open vault for a change that will be saved: "Quillnest is locked." when none is open, and
// kSavesRefusedText while its recovery is not written back in the vault file's place.
std::expected<UnlockedVault*, std::string> vault_to_change(CoreInner& inner);

// Seals the open vault for a save. A file over the read limit would save and then never open
// again, so it is refused with the store's "file is too large" text.
std::expected<FileBytes, std::string> seal_checked(UnlockedVault& vault);

// Writes the sealed vault in the vault file's place. A save whose only failure is the folder
// flush counts as written: P holds the new file.
std::expected<void, std::string> write_sealed(const std::filesystem::path& vault_path,
                                              const FileBytes& bytes);

}  // namespace quillnest::state
