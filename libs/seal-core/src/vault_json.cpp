#include "vantrope/seal-core/vault_json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "large_buffer.hpp"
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

// The sidecar is written directly rather than through a generic tree: its blobs are tens of
// megabytes of base64, which needs no escaping, and the generic writer goes through them one
// character at a time. The layout is the generic two-space dump's, byte for byte.
bool needs_no_escape(std::string_view s) {
  for (const unsigned char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

class PrettyWriter {
 public:
  explicit PrettyWriter(std::size_t reserve) {
    out_.reserve(reserve);
    detail::advise_huge_pages(out_.data(), reserve);
  }

  // Throws nlohmann's type_error for text that is not valid UTF-8, like the generic dump.
  void text(std::string_view s) {
    if (needs_no_escape(s)) {
      out_ += '"';
      out_ += s;
      out_ += '"';
    } else {
      out_ += Ordered(std::string(s)).dump();
    }
  }
  void number(std::uint32_t n) { out_ += std::to_string(n); }
  void null() { out_ += "null"; }

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket, bool empty) {
    --depth_;
    if (!empty) newline();
    out_ += bracket;
    first_ = false;
  }
  // The separator and indent before an array item or an object key.
  void item() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void key(std::string_view name) {
    item();
    out_ += '"';
    out_ += name;
    out_ += "\": ";
  }
  void text_member(std::string_view name, std::string_view value) {
    key(name);
    text(value);
  }

  std::string take() { return std::move(out_); }

 private:
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(2 * depth_), ' ');
  }

  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

void write_document(PrettyWriter& w, const std::optional<EncryptedDocument>& doc) {
  if (!doc) return w.null();
  w.open('{');
  w.text_member("nonce", doc->nonce);
  w.text_member("ciphertext", doc->ciphertext);
  w.text_member("media_type", doc->media_type);
  w.close('}', false);
}

std::size_t document_size(const std::optional<EncryptedDocument>& doc) {
  return doc ? doc->nonce.size() + doc->ciphertext.size() + doc->media_type.size() + 96 : 4;
}

}  // namespace

CoreResult<VaultFile> vault_from_json(std::string_view text) {
  return record_json::from_text<VaultFile>(text, kVault, read_vault);
}

CoreResult<std::string> vault_to_pretty_json(const VaultFile& v) {
  std::size_t size = 512 + v.document_id.size() + v.sealed_document_digest.size() +
                     v.created_at.size() + v.digest_algorithm.size() + v.seal_mode.size() +
                     v.package_key_share_b64.size() + v.render_fidelity.size() +
                     document_size(v.encrypted_document) + document_size(v.encrypted_original) +
                     document_size(v.encrypted_text_index);
  for (const VaultAtom& a : v.atoms)
    size += 200 + a.token.size() + a.atom_type.size() + a.risk.size() + a.nonce.size() +
            a.ciphertext.size() + a.location_binding.size();
  try {
    PrettyWriter w(size);
    w.open('{');
    w.key("schema");
    w.number(v.schema);
    w.text_member("document_id", v.document_id);
    w.text_member("sealed_document_digest", v.sealed_document_digest);
    w.text_member("created_at", v.created_at);
    w.key("atoms");
    w.open('[');
    for (const VaultAtom& a : v.atoms) {
      w.item();
      w.open('{');
      w.text_member("token", a.token);
      w.text_member("atom_type", a.atom_type);
      w.key("group");
      w.number(a.group);
      w.text_member("risk", a.risk);
      w.text_member("nonce", a.nonce);
      w.text_member("ciphertext", a.ciphertext);
      w.text_member("location_binding", a.location_binding);
      w.close('}', false);
    }
    w.close(']', v.atoms.empty());
    w.text_member("digest_algorithm", v.digest_algorithm);
    w.text_member("seal_mode", v.seal_mode);
    w.text_member("package_key_share_b64", v.package_key_share_b64);
    w.key("encrypted_document");
    write_document(w, v.encrypted_document);
    w.key("encrypted_original");
    write_document(w, v.encrypted_original);
    w.text_member("render_fidelity", v.render_fidelity);
    w.key("encrypted_text_index");
    write_document(w, v.encrypted_text_index);
    w.close('}', false);
    return w.take();
  } catch (const nlohmann::json::exception& e) {
    return err(CoreError::serialization(e.what()));
  }
}

}  // namespace vantrope::core
