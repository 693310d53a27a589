#include "vantrope/seal-core/vault_json.hpp"

#include <array>

#include "record_json.hpp"

namespace vantrope::core {

namespace {

using json::FieldSpec;
using json::Node;
using json::Presence;
using json::ReadResult;
using json::RecordShape;
using record_json::take_text;
using Ordered = nlohmann::ordered_json;

using json::Rule;
namespace rules = json::rules;

constexpr std::array<FieldSpec, 3> kDocumentFields = {{
    {"nonce", Presence::Required, rules::text},
    {"ciphertext", Presence::Required, rules::text},
    {"media_type", Presence::Required, rules::text},
}};
constexpr RecordShape kDocumentShape{"struct EncryptedDocument", kDocumentFields, false};
constexpr Rule kDocument = rules::record(kDocumentShape);

constexpr std::array<FieldSpec, 7> kAtomFields = {{
    {"token", Presence::Required, rules::text},
    {"atom_type", Presence::Required, rules::text},
    {"group", Presence::Required, rules::u32},
    {"risk", Presence::Required, rules::text},
    {"nonce", Presence::Required, rules::text},
    {"ciphertext", Presence::Required, rules::text},
    {"location_binding", Presence::Required, rules::text},
}};
constexpr RecordShape kAtomShape{"struct VaultAtom", kAtomFields, false};
constexpr Rule kAtom = rules::record(kAtomShape);

constexpr std::array<FieldSpec, 12> kVaultFields = {{
    {"schema", Presence::Required, rules::u32},
    {"document_id", Presence::Required, rules::text},
    {"sealed_document_digest", Presence::Required, rules::text},
    {"created_at", Presence::Required, rules::text},
    {"atoms", Presence::Required, rules::list(kAtom)},
    {"digest_algorithm", Presence::Default, rules::text},
    {"seal_mode", Presence::Default, rules::text},
    {"package_key_share_b64", Presence::Default, rules::text},
    {"encrypted_document", Presence::Optional, kDocument},
    {"encrypted_original", Presence::Optional, kDocument},
    {"render_fidelity", Presence::Default, rules::text},
    {"encrypted_text_index", Presence::Optional, kDocument},
}};
constexpr RecordShape kVaultShape{"struct VaultFile", kVaultFields, true};
constexpr Rule kVault = rules::record(kVaultShape);

ReadResult<EncryptedDocument> read_document(const Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kDocumentShape));
  EncryptedDocument doc;
  VX_TRY_ASSIGN(nonce, take_text(*f[0], "nonce"));
  VX_TRY_ASSIGN(ciphertext, take_text(*f[1], "ciphertext"));
  VX_TRY_ASSIGN(media_type, take_text(*f[2], "media_type"));
  doc.nonce = std::move(nonce);
  doc.ciphertext = std::move(ciphertext);
  doc.media_type = std::move(media_type);
  return doc;
}

ReadResult<std::optional<EncryptedDocument>> read_optional_document(const Node* node) {
  if (node == nullptr || node->is_null()) return std::optional<EncryptedDocument>();
  VX_TRY_ASSIGN(doc, read_document(*node));
  return std::optional<EncryptedDocument>(std::move(doc));
}

ReadResult<VaultAtom> read_atom(const Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kAtomShape));
  VaultAtom atom;
  VX_TRY_ASSIGN(token, take_text(*f[0], "token"));
  VX_TRY_ASSIGN(atom_type, take_text(*f[1], "atom_type"));
  VX_TRY_ASSIGN(group, json::as_u32(*f[2], "group"));
  VX_TRY_ASSIGN(risk, take_text(*f[3], "risk"));
  VX_TRY_ASSIGN(nonce, take_text(*f[4], "nonce"));
  VX_TRY_ASSIGN(ciphertext, take_text(*f[5], "ciphertext"));
  VX_TRY_ASSIGN(binding, take_text(*f[6], "location_binding"));
  atom.token = std::move(token);
  atom.atom_type = std::move(atom_type);
  atom.group = group;
  atom.risk = std::move(risk);
  atom.nonce = std::move(nonce);
  atom.ciphertext = std::move(ciphertext);
  atom.location_binding = std::move(binding);
  return atom;
}

// A Default text field: absence gives `fallback`, null and other types fail.
ReadResult<std::string> text_or(const Node* node, std::string_view what, std::string fallback) {
  if (node == nullptr) return fallback;
  return take_text(*node, what);
}

ReadResult<VaultFile> read_vault(const Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kVaultShape));
  VaultFile v;
  VX_TRY_ASSIGN(schema, json::as_u32(*f[0], "schema"));
  VX_TRY_ASSIGN(document_id, take_text(*f[1], "document_id"));
  VX_TRY_ASSIGN(digest, take_text(*f[2], "sealed_document_digest"));
  VX_TRY_ASSIGN(created_at, take_text(*f[3], "created_at"));
  VX_TRY_ASSIGN(atoms, json::as_array(*f[4], "atoms"));
  v.schema = schema;
  v.document_id = std::move(document_id);
  v.sealed_document_digest = std::move(digest);
  v.created_at = std::move(created_at);
  v.atoms.reserve(atoms->items.size());
  for (const Node& item : atoms->items) {
    VX_TRY_ASSIGN(atom, read_atom(item));
    v.atoms.push_back(std::move(atom));
  }
  VX_TRY_ASSIGN(digest_algorithm, text_or(f[5], "digest_algorithm", default_digest_algorithm()));
  VX_TRY_ASSIGN(seal_mode, text_or(f[6], "seal_mode", default_seal_mode()));
  VX_TRY_ASSIGN(share, text_or(f[7], "package_key_share_b64", ""));
  VX_TRY_ASSIGN(encrypted_document, read_optional_document(f[8]));
  VX_TRY_ASSIGN(encrypted_original, read_optional_document(f[9]));
  VX_TRY_ASSIGN(render_fidelity, text_or(f[10], "render_fidelity", ""));
  VX_TRY_ASSIGN(text_index, read_optional_document(f[11]));
  v.digest_algorithm = std::move(digest_algorithm);
  v.seal_mode = std::move(seal_mode);
  v.package_key_share_b64 = std::move(share);
  v.encrypted_document = std::move(encrypted_document);
  v.encrypted_original = std::move(encrypted_original);
  v.render_fidelity = std::move(render_fidelity);
  v.encrypted_text_index = std::move(text_index);
  return v;
}

Ordered document_json(const std::optional<EncryptedDocument>& doc) {
  if (!doc) return nullptr;
  Ordered out = Ordered::object();
  out["nonce"] = doc->nonce;
  out["ciphertext"] = doc->ciphertext;
  out["media_type"] = doc->media_type;
  return out;
}

}  // namespace

CoreResult<VaultFile> vault_from_json(std::string_view text) {
  return record_json::from_text<VaultFile>(text, kVault, read_vault);
}

CoreResult<std::string> vault_to_pretty_json(const VaultFile& v) {
  Ordered atoms = Ordered::array();
  for (const VaultAtom& a : v.atoms) {
    Ordered atom = Ordered::object();
    atom["token"] = a.token;
    atom["atom_type"] = a.atom_type;
    atom["group"] = a.group;
    atom["risk"] = a.risk;
    atom["nonce"] = a.nonce;
    atom["ciphertext"] = a.ciphertext;
    atom["location_binding"] = a.location_binding;
    atoms.push_back(std::move(atom));
  }
  Ordered out = Ordered::object();
  out["schema"] = v.schema;
  out["document_id"] = v.document_id;
  out["sealed_document_digest"] = v.sealed_document_digest;
  out["created_at"] = v.created_at;
  out["atoms"] = std::move(atoms);
  out["digest_algorithm"] = v.digest_algorithm;
  out["seal_mode"] = v.seal_mode;
  out["package_key_share_b64"] = v.package_key_share_b64;
  out["encrypted_document"] = document_json(v.encrypted_document);
  out["encrypted_original"] = document_json(v.encrypted_original);
  out["render_fidelity"] = v.render_fidelity;
  out["encrypted_text_index"] = document_json(v.encrypted_text_index);
  return record_json::dump_pretty(out);
}

}  // namespace vantrope::core
