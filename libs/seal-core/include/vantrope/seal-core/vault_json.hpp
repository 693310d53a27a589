// The JSON text of a sidecar: read strictly, written in the fixed indented layout.
#pragma once

#include <string>
#include <string_view>

#include "vantrope/seal-core/error.hpp"
#include "vantrope/seal-core/vault.hpp"

namespace vantrope::core {

// Object or array form; unknown keys skipped, repeated keys refused, defaults for the keys
// that older sidecars lack. Failures are Serialization with the reader's description.
CoreResult<VaultFile> vault_from_json(std::string_view text);

// Two-space indent, keys in declared order, absent blobs as null, no line break at the end.
// Fails (Serialization) only for text that is not valid UTF-8.
CoreResult<std::string> vault_to_pretty_json(const VaultFile& vault);

}  // namespace vantrope::core
