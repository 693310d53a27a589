// The sealed view: a selectively sealed document's text as it reads without any key, each
// placeholder tag with the type and risk its sidecar records and never a value. It reads the
// registry entry, the sealed part and the sidecar; nothing is written, sent or decrypted.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "broker/broker_state.hpp"
#include "registry/local_registry.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/support/result.hpp"
#include "viewer/sealed_segments.hpp"

namespace vantrope::desktop {

// Each atom's token to its type and risk, without a value; a later atom with the same token
// replaces an earlier one. No ciphertext is read.
AtomFacts sealed_atom_facts(const core::VaultFile& vault);

// {"blocks": the paragraphs of the sealed text with every tag unresolved, "resolved": false}.
nlohmann::json sealed_view(const LocalDocContents& contents);

// The answer of `view_sealed` for the document with this id in the registry of `data_dir`:
// kNotInRegistry when no entry has it, else the texts of opening its files.
Result<nlohmann::json> view_sealed(const std::filesystem::path& data_dir,
                                   std::string_view document_id);
// The same in the data folder of the slot's state; kNotReady while none is installed.
Result<nlohmann::json> view_sealed(const BrokerSlot& slot, std::string_view document_id);
// The same with the process's broker state.
Result<nlohmann::json> view_sealed(std::string_view document_id);

}  // namespace vantrope::desktop
