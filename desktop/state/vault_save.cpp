/*
 * Each of the three steps of a save turns its failure into a text for the user. vault_to_change
 * picks the vault to change, seal_checked seals it and bounds the sealed size, and write_sealed
 * puts the bytes in the vault file's place.
 */
#include "state/vault_save.h"

#include <utility>

#include "vault/vault_store.h"

namespace quillnest::state {

std::expected<UnlockedVault*, std::string> vault_to_change(CoreInner& inner) {
    UnlockedVault* vault = inner.vault();
    // The lock test comes first, so a locked vault reports kLockedText even while
    // recovery_unwritten is set.
    if (vault == nullptr)
        return std::unexpected(std::string(kLockedText));
    if (inner.recovery_unwritten)
        return std::unexpected(std::string(kSavesRefusedText));
    return vault;
}

std::expected<FileBytes, std::string> seal_checked(UnlockedVault& vault) {
    auto bytes = seal_vault(vault);
    if (!bytes)
        return std::unexpected(bytes.error().message());
    // The size is tested only after sealing succeeds, on the sealed bytes.
    if (bytes->size() > kMaxVaultFileBytes)
        return std::unexpected(VaultError::bad_format(FormatDetail::FileTooLarge).message());
    return std::move(*bytes);
}

std::expected<void, std::string> write_sealed(const std::filesystem::path& vault_path,
                                              const FileBytes& bytes) {
    if (auto written = replace_vault_file(vault_path, bytes); !written)
        return std::unexpected(written.error().message());
    return {};
}

}  // namespace quillnest::state
