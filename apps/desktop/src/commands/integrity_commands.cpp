#include "commands/integrity_commands.hpp"

#include "commands/command_arguments.hpp"
#include "integrity/local_integrity.hpp"
#include "registry/local_registry.hpp"
#include "vantrope/doc-formats/docx_spans.hpp"
#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::desktop {

namespace {

using nlohmann::json;

// Whatever element it begins: a text run, a table, a cell, a tab.
constexpr std::string_view kTextRunOpening = "<w:t";

Result<LocalDoc> registered(const BrokerState& state, std::string_view document_id) {
  auto entry = take_local_doc(load_registry(state.data_dir), document_id);
  if (!entry) return err(std::string(kNotInRegistry));
  return std::move(*entry);
}

// Inverts all eight bits of the first byte of a base64 blob; an empty blob stays as it is.
Result<void> flip_first_byte(std::string& blob_b64) {
  auto bytes = base64_decode(blob_b64);
  if (!bytes.ok()) return err(bytes.error());
  if (bytes->empty()) return {};
  (*bytes)[0] ^= 0xFF;
  blob_b64 = base64_encode(*bytes);
  return {};
}

Result<void> tamper_vault(const LocalDoc& entry) {
  auto vault = core::load_vault(entry.vault_path);
  if (!vault.ok()) return err(vault.error().display());
  // A whole-document seal has no sealed values: its one ciphertext is the encrypted document,
  // and damaging that is what makes the restore fail.
  if (!vault->atoms.empty()) {
    VX_TRY(flip_first_byte(vault->atoms.front().ciphertext));
  } else if (vault->encrypted_document) {
    VX_TRY(flip_first_byte(vault->encrypted_document->ciphertext));
  }
  const auto saved = core::save_vault(entry.vault_path, *vault);
  if (!saved.ok()) return err(saved.error().display());
  return {};
}

Result<void> tamper_document(const LocalDoc& entry) {
  VX_TRY_ASSIGN(bytes, read_file(entry.sealed_path));
  auto xml = formats::read_document_xml(as_bytes(bytes));
  if (!xml.ok()) return err(xml.error().display());
  std::string changed = std::move(*xml);
  if (const auto at = changed.find(kTextRunOpening); at != std::string::npos) {
    const std::size_t cut = at + kTextRunOpening.size();
    std::string spaced;
    spaced.reserve(changed.size() + 1);
    spaced.append(changed, 0, cut).append(" ").append(changed, cut);
    changed = std::move(spaced);
  }
  const auto rebuilt = formats::replace_document_xml(as_bytes(bytes), changed);
  if (!rebuilt.ok()) return err(rebuilt.error().display());
  return write_file_atomic(entry.sealed_path, as_text(*rebuilt));
}

}  // namespace

Result<json> verify_integrity(const BrokerSlot& slot, const CommandArguments& args) {
  VX_TRY_ASSIGN(document_id, args.text("document_id"));
  VX_TRY_ASSIGN(state, slot.get());
  VX_TRY_ASSIGN(entry, registered(*state, document_id));
  const std::vector<std::string> reasons = verify_sealed_document(entry, state->org_secret);
  // The report's outcome changes nothing in the answer.
  if (!reasons.empty()) (void)report_tamper(*state, entry.document_id, reasons);
  return json{{"ok", reasons.empty()}, {"reasons", reasons}};
}

Result<json> simulate_tamper(const BrokerSlot& slot, const CommandArguments& args) {
  VX_TRY_ASSIGN(document_id, args.text("document_id"));
  VX_TRY_ASSIGN(mode, args.text("mode"));
  VX_TRY_ASSIGN(state, slot.get());
  // An unknown document is refused before the mode is looked at.
  VX_TRY_ASSIGN(entry, registered(*state, document_id));
  if (mode == kTamperModeVault) {
    VX_TRY(tamper_vault(entry));
    return json{{"detail", kVaultTampered}, {"ok", true}};
  }
  if (mode == kTamperModeDocument) {
    VX_TRY(tamper_document(entry));
    return json{{"detail", kDocumentTampered}, {"ok", true}};
  }
  return err(std::string(kBadTamperMode));
}

}  // namespace vantrope::desktop
