/*
 * Maps the package manifest to and from JSON through one field table, so both directions use the
 * same keys. Parsing hands the record rule and the table reader to the shared record code, and
 * writing puts the struct into store form with the same table.
 */
#include "vantrope/seal-core/manifest_json.hpp"

#include "record_json.hpp"

namespace vantrope::core {

namespace {

using Text = record_json::TakenText;
using M = PackageManifest;

// A manifest member without a row here is neither read nor written.
constexpr json::Field<M> kManifestFields[] = {
    json::field<&M::schema>("schema"),
    json::field<&M::document_id, Text>("document_id"),
    json::field<&M::label, Text>("label"),
    json::field<&M::original_file_name, Text>("original_file_name"),
    json::field<&M::original_extension, Text>("original_extension"),
    json::field<&M::sealed_entry, Text>("sealed_entry"),
    json::field<&M::vault_entry, Text>("vault_entry"),
    json::field<&M::policy_server_url, Text>("policy_server_url"),
    json::field<&M::created_at, Text>("created_at"),
    json::field<&M::seal_mode, Text>("seal_mode"),
    json::field<&M::sealed_document_digest, Text>("sealed_document_digest"),
};
constexpr auto kManifestSpecs = json::specs_of(kManifestFields);
constexpr json::RecordShape kManifestShape{"struct PackageManifest", kManifestSpecs, false};
constexpr json::Table<M> kManifestTable{kManifestShape, kManifestFields};
constexpr json::Rule kManifest = json::rules::record(kManifestShape);

json::ReadResult<PackageManifest> read_manifest(const json::Node& node) {
  return json::read_table(node, kManifestTable);
}

}  // namespace

// The schema number and the entry names are not compared with their allowed values here;
// open_package calls validate_manifest on the result for that.
CoreResult<PackageManifest> manifest_from_json(std::string_view text) {
  return record_json::from_text<PackageManifest>(text, kManifest, read_manifest);
}

CoreResult<std::string> manifest_to_pretty_json(const PackageManifest& m) {
  return record_json::dump_pretty(json::store_form(m, kManifestTable));
}

}  // namespace vantrope::core
