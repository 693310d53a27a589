/*
 * Turns an opened document into its keyless JSON view: the sidecar's atoms become facts without
 * values, the sealed text is cut into segments with them, and scan_segments then marks every
 * sealed segment unresolved. The overloads narrow from process to slot to data folder, and the
 * last one looks up the entry before it opens any file.
 */
#include "viewer/sealed_view.hpp"

namespace vantrope::desktop {

AtomFacts sealed_atom_facts(const core::VaultFile& vault) {
  AtomFacts facts;
  for (const core::VaultAtom& atom : vault.atoms) {
    facts.insert_or_assign(atom.token, AtomFact{atom.atom_type, atom.risk, std::nullopt});
  }
  return facts;
}

nlohmann::json sealed_view(const LocalDocContents& contents) {
  // compose_segments marks a tag with known facts as resolved even when it has no value, so
  // scan_segments has to run after it.
  return nlohmann::json{{"blocks", scan_segments(compose_segments(
                                       contents.sealed_text, sealed_atom_facts(contents.vault)))},
                        {"resolved", false}};
}

Result<nlohmann::json> view_sealed(const std::filesystem::path& data_dir,
                                   std::string_view document_id) {
  VX_TRY_ASSIGN(entry, find_local_doc(data_dir, document_id));
  VX_TRY_ASSIGN(contents, open_local_document(entry));
  return sealed_view(contents);
}

Result<nlohmann::json> view_sealed(const BrokerSlot& slot, std::string_view document_id) {
  VX_TRY_ASSIGN(state, slot.get());
  return view_sealed(state->data_dir, document_id);
}

Result<nlohmann::json> view_sealed(std::string_view document_id) {
  return view_sealed(process_broker_slot(), document_id);
}

}  // namespace vantrope::desktop
