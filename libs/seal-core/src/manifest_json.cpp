#include "vantrope/seal-core/manifest_json.hpp"

#include <array>

#include "record_json.hpp"

namespace vantrope::core {

namespace {

using json::FieldSpec;
using json::Presence;

constexpr std::array<FieldSpec, 11> kManifestFields = {{
    {"schema", Presence::Required, json::rules::u32},
    {"document_id", Presence::Required, json::rules::text},
    {"label", Presence::Required, json::rules::text},
    {"original_file_name", Presence::Required, json::rules::text},
    {"original_extension", Presence::Required, json::rules::text},
    {"sealed_entry", Presence::Required, json::rules::text},
    {"vault_entry", Presence::Required, json::rules::text},
    {"policy_server_url", Presence::Required, json::rules::text},
    {"created_at", Presence::Required, json::rules::text},
    {"seal_mode", Presence::Required, json::rules::text},
    {"sealed_document_digest", Presence::Required, json::rules::text},
}};
constexpr json::RecordShape kManifestShape{"struct PackageManifest", kManifestFields, false};
constexpr json::Rule kManifest = json::rules::record(kManifestShape);

json::ReadResult<PackageManifest> read_manifest(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kManifestShape));
  PackageManifest m;
  VX_TRY_ASSIGN(schema, json::as_u32(*f[0], "schema"));
  m.schema = schema;
  std::string* texts[] = {&m.document_id,           &m.label,        &m.original_file_name,
                          &m.original_extension,    &m.sealed_entry, &m.vault_entry,
                          &m.policy_server_url,     &m.created_at,   &m.seal_mode,
                          &m.sealed_document_digest};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    VX_TRY_ASSIGN(text, record_json::take_text(*f[i + 1], kManifestFields[i + 1].name));
    *texts[i] = std::move(text);
  }
  return m;
}

}  // namespace

CoreResult<PackageManifest> manifest_from_json(std::string_view text) {
  return record_json::from_text<PackageManifest>(text, kManifest, read_manifest);
}

CoreResult<std::string> manifest_to_pretty_json(const PackageManifest& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = m.schema;
  out["document_id"] = m.document_id;
  out["label"] = m.label;
  out["original_file_name"] = m.original_file_name;
  out["original_extension"] = m.original_extension;
  out["sealed_entry"] = m.sealed_entry;
  out["vault_entry"] = m.vault_entry;
  out["policy_server_url"] = m.policy_server_url;
  out["created_at"] = m.created_at;
  out["seal_mode"] = m.seal_mode;
  out["sealed_document_digest"] = m.sealed_document_digest;
  return record_json::dump_pretty(out);
}

}  // namespace vantrope::core
