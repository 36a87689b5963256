#pragma once

// The decrypted payload read straight into the vault's own records.
//
// The payload of a large vault runs to tens of megabytes; building a JSON tree of it first (a
// wiping string per value, grown a character at a time, and a map per entry) took most of an
// unlock. This reader walks the text once and fills each entry's texts in place, each
// allocated once at its final size. It accepts exactly the texts that the strict JSON reader
// (json::parse) takes and whose value reads as VaultData under the record rules: no duplicate
// or unknown keys, the required keys present, an array form with its values in declared
// order, strings well-formed UTF-8 with their escapes, blanks after the value and nowhere a
// raw zero byte or a byte-order mark.

#include <optional>
#include <string_view>

#include "vault/vault_file.h"

namespace quillnest {

// The payload's records; nothing when the text is not VaultData.
std::optional<VaultData> read_payload(std::string_view text);

}  // namespace quillnest
