/*
 * Encrypts single values ("atoms") and whole documents with AES-GCM into records of base64 text,
 * decrypts them again, and loads and saves the vault file that holds them. An atom's key is
 * derived from the document key and its group, while a document uses the document key directly.
 * Both directions rebuild the same associated data from the document id, the sealed digest and
 * fields of the record, so decryption needs the id and digest that were used for encryption. The
 * file functions leave the JSON form to vault_from_json and vault_to_pretty_json.
 */
#include "vantrope/seal-core/vault.hpp"

#include "gcm_text.hpp"
#include "vantrope/seal-core/labels.hpp"
#include "vantrope/seal-core/vault_json.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::core {

namespace {

constexpr std::string_view kAtomNonceBase64 = "vault nonce base64 오류";
constexpr std::string_view kAtomCiphertextBase64 = "vault ciphertext base64 오류";
constexpr std::string_view kAtomPlaintextUtf8 = "vault 평문 UTF-8 오류";
constexpr std::string_view kDocumentKeyLength = "document encryption key must be 32 bytes";
constexpr std::string_view kDocumentNonceBase64 = "document nonce base64 오류";
constexpr std::string_view kDocumentCiphertextBase64 = "document ciphertext base64 오류";
// load_vault puts the path between these two parts.
constexpr std::string_view kSidecarMissingHead = "의미 저장소(sidecar)를 찾을 수 없습니다: ";
constexpr std::string_view kSidecarMissingTail = " — sidecar 없이 복원은 불가능합니다(설계 §8.3)";

// Empty parts keep their separator: {"d", "", "3"} gives "d||3". The flag, not out.empty(),
// decides about the separator, so an empty first part still gives "|t" for {"", "t"}.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '|';
    out += p;
    first = false;
  }
  return out;
}

// The order of the parts belongs to the stored format: changing it makes existing atoms fail
// authentication.
std::string atom_associated_data(std::string_view document_id, std::string_view token,
                                 std::string_view binding, std::string_view digest) {
  return joined({document_id, token, binding, digest});
}

// The fixed label stands where an atom's string has its token. The media type is authenticated
// too, so a blob whose media_type was altered no longer decrypts.
std::string document_associated_data(std::string_view document_id, std::string_view digest,
                                     std::string_view media_type) {
  return joined({document_id, labels::kDocumentBlob, digest, media_type});
}

CoreError format(std::string_view message) { return CoreError::format(std::string(message)); }

}  // namespace

// The vault's JSON reader also fills these two in for sidecars that lack the fields, so a new
// default changes how such files are understood.
std::string default_seal_mode() { return std::string(kSealModeSelective); }
std::string default_digest_algorithm() { return std::string(kDigestHmacV1); }

// The offset goes in as decimal text: document "d", token "t" and offset 42 hash "d|t|42".
std::string location_binding(std::string_view document_id, std::string_view token,
                             std::uint64_t offset) {
  return sha256_hex(joined({document_id, token, std::to_string(offset)}));
}

// The binding is taken as given and stored in the atom, because decrypt_atom reads it from there
// to rebuild the associated data.
VaultAtom encrypt_atom(ByteView document_key, std::string_view document_id,
                       std::string_view sealed_document_digest, std::string_view token,
                       std::string_view atom_type, std::uint32_t group, std::string_view risk,
                       std::string_view value, std::string_view binding) {
  const SecretKey group_key = derive_group_key(document_key, document_id, group);
  const std::string aad = atom_associated_data(document_id, token, binding, sealed_document_digest);
  const GcmSealed sealed = aes_gcm_encrypt(group_key, as_bytes(value), as_bytes(aad));
  VaultAtom atom;
  atom.token = std::string(token);
  atom.atom_type = std::string(atom_type);
  atom.group = group;
  atom.risk = std::string(risk);
  atom.nonce = base64_encode(sealed.nonce);
  atom.ciphertext = base64_encode(sealed.ciphertext);
  atom.location_binding = std::string(binding);
  return atom;
}

// Bad base64 and plaintext that is not UTF-8 are format errors; a failed decryption passes on the
// cipher's own error.
CoreResult<SecureBytes> decrypt_atom(ByteView document_key, std::string_view document_id,
                                     std::string_view sealed_document_digest,
                                     const VaultAtom& atom) {
  const SecretKey group_key = derive_group_key(document_key, document_id, atom.group);
  auto nonce = base64_decode(atom.nonce);
  if (!nonce.ok()) return err(format(kAtomNonceBase64));
  auto ciphertext = base64_decode(atom.ciphertext);
  if (!ciphertext.ok()) return err(format(kAtomCiphertextBase64));
  // Token and binding come from the atom, id and digest from the caller, so an atom copied into
  // another document's vault fails here.
  const std::string aad =
      atom_associated_data(document_id, atom.token, atom.location_binding, sealed_document_digest);
  VX_TRY_ASSIGN(plain, aes_gcm_decrypt(group_key, *nonce, *ciphertext, as_bytes(aad)));
  if (!utf8::is_valid(as_text(plain))) return err(format(kAtomPlaintextUtf8));
  return plain;
}

EncryptedDocument encrypt_document(Key32 document_key, std::string_view document_id,
                                   std::string_view sealed_document_digest,
                                   std::string_view media_type, ByteView plaintext) {
  const std::string aad = document_associated_data(document_id, sealed_document_digest, media_type);
  detail::GcmText sealed =
      detail::aes_gcm_encrypt_to_base64(document_key, plaintext, as_bytes(aad));
  EncryptedDocument doc;
  doc.nonce = std::move(sealed.nonce_b64);
  doc.ciphertext = std::move(sealed.ciphertext_b64);
  doc.media_type = std::string(media_type);
  return doc;
}

CoreResult<SecureBytes> decrypt_document(ByteView document_key, std::string_view document_id,
                                         std::string_view sealed_document_digest,
                                         const EncryptedDocument& blob) {
  // The key arrives as a view of any length, so its size is checked before anything is decoded.
  const auto key = as_key32(document_key);
  if (!key) return err(CoreError::crypto(std::string(kDocumentKeyLength)));
  auto nonce = base64_decode(blob.nonce);
  if (!nonce.ok()) return err(format(kDocumentNonceBase64));
  const std::string aad =
      document_associated_data(document_id, sealed_document_digest, blob.media_type);
  // The ciphertext goes in still as base64, along with the error to report if that text is
  // malformed. Unlike an atom, the plaintext is not checked for UTF-8, since a document may be any
  // bytes.
  return detail::aes_gcm_decrypt_from_base64(*key, *nonce, blob.ciphertext, as_bytes(aad),
                                             format(kDocumentCiphertextBase64));
}

CoreResult<VaultFile> load_vault(const std::filesystem::path& path) {
  auto text = read_file(path);
  // Any read failure gives this message, not just an absent file.
  if (!text.ok()) {
    std::string message(kSidecarMissingHead);
    message += path.string();
    message += kSidecarMissingTail;
    return err(CoreError::format(std::move(message)));
  }
  return vault_from_json(*text);
}

CoreResult<void> save_vault(const std::filesystem::path& path, const VaultFile& vault) {
  // The text is complete before the file is touched, so a serialization error leaves an existing
  // vault as it was.
  VX_TRY_ASSIGN(text, vault_to_pretty_json(vault));
  auto written = write_file_atomic(path, text);
  if (!written.ok()) return err(CoreError::io(std::move(written).error()));
  return {};
}

}  // namespace vantrope::core
