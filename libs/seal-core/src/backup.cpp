/*
 * Turns a list of named entries into a backup text locked by a pass phrase, and back. Export
 * checks the phrase and the names, derives a key from the phrase and a fresh salt, encrypts the
 * entries' JSON with AES-GCM, and wraps salt, nonce and ciphertext as base64 in an outer JSON
 * document. Import runs the same steps backwards, repeating the name check once the entries are
 * readable. Both directions must agree on the key derivation and on the label passed as associated
 * data, or decryption fails.
 */
#include "vantrope/seal-core/backup.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "entry_names.hpp"
#include "vantrope/seal-core/backup_json.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/labels.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::core {

namespace {

constexpr std::string_view kPassPhraseTooShort = "패스프레이즈는 8자 이상이어야 합니다";
constexpr std::string_view kUnsupportedSchema = "지원하지 않는 백업 스키마";
constexpr std::string_view kSaltEncoding = "백업 salt 인코딩 오류";
constexpr std::string_view kNonceEncoding = "백업 nonce 인코딩 오류";
constexpr std::string_view kBodyEncoding = "백업 본문 인코딩 오류";
constexpr std::string_view kWrongPassPhrase = "패스프레이즈가 틀렸거나 백업이 손상되었습니다";
// Counted in Unicode scalar values, not bytes: eight Hangul syllables pass although they take 24
// bytes in UTF-8.
constexpr std::size_t kMinPassPhraseChars = 8;
constexpr std::size_t kSaltSize = 16;

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Key derivation returns a bare key with no error channel, so stopping here keeps a half-made key
// from ever being used.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "vantrope: cryptographic library failure: %s\n", what);
  std::abort();
}

CoreError format(std::string_view message) { return CoreError::format(std::string(message)); }

// The import writes the entries back by name: names that one reader could take for two, or that
// lead out of the folder they are written into, are refused whole, on export and on import.
CoreResult<void> check_entry_names(const std::vector<BackupEntry>& entries) {
  // The views point into `entries`, which must outlive the search; the messages below are built
  // before returning.
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const BackupEntry& e : entries) names.push_back(e.name);
  const auto fault = find_entry_name_fault(names, /*relative_only=*/true);
  if (!fault) return {};
  switch (fault->kind) {
    case EntryNameFault::Kind::Repeated:
      return err(CoreError::format("백업 항목 이름이 중복되었습니다: " + fault->name));
    case EntryNameFault::Kind::CaseOnly:
      return err(CoreError::format("백업 항목 이름이 대소문자만 다릅니다: " + fault->other + ", " +
                                   fault->name));
    // Both kinds share the general message after the switch, which quotes just the one offending
    // name.
    case EntryNameFault::Kind::ZeroByte:
    case EntryNameFault::Kind::NotRelative:
      break;
  }
  return err(CoreError::format("백업 항목 이름이 올바르지 않습니다: " + fault->name));
}

}  // namespace

// Export and import both come through here, so changing kBackupIterations or the digest would
// leave existing backups undecryptable even with the right phrase.
SecretKey pbkdf2_hmac_sha256(ByteView password, ByteView salt) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
  if (!kdf) fatal("PBKDF2");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fatal("PBKDF2");
  // An empty view may carry a null pointer; this byte supplies a valid address to pair with size
  // zero.
  static const std::uint8_t kEmpty = 0;
  unsigned int iterations = kBackupIterations;
  // Stored salts of any length must still derive a key, so the lower-bound checks are off.
  int pkcs5 = 1;
  // The entries hold pointers, not copies, so `iterations`, `pkcs5`, the password and the salt
  // must stay alive until the derive call returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD,
          const_cast<std::uint8_t*>(password.empty() ? &kEmpty : password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.empty() ? &kEmpty : salt.data()),
          salt.size()),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  SecretKey key;
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) fatal("PBKDF2 derive");
  return key;
}

CoreResult<std::string> encrypt_backup_bundle(std::string_view pass_phrase,
                                              const std::vector<BackupEntry>& entries) {
  // Invalid UTF-8 cannot be counted in characters; it is refused like a short pass phrase.
  if (!utf8::is_valid(pass_phrase) || utf8::scalar_count(pass_phrase) < kMinPassPhraseChars) {
    return err(CoreError::crypto(std::string(kPassPhraseTooShort)));
  }
  VX_TRY(check_entry_names(entries));
  // A new salt for each export gives the same phrase a different key every time; import needs this
  // salt, so it is stored unencrypted in the bundle.
  const Bytes salt = random_bytes(kSaltSize);
  const SecretKey key = pbkdf2_hmac_sha256(as_bytes(pass_phrase), salt);
  VX_TRY_ASSIGN(plaintext, backup_entries_to_json_bytes(entries));
  const GcmSealed sealed =
      aes_gcm_encrypt(key, as_bytes(plaintext), as_bytes(labels::kBackupBundle));
  // The JSON text holds the entries unencrypted, and an ordinary string is not wiped when freed,
  // so it is cleared as soon as the ciphertext exists.
  secure_clear(plaintext.data(), plaintext.size());
  // Only three fields are filled here; the others keep the values a new BundleFile starts with.
  // The ciphertext already ends with the GCM tag, so the tag has no field of its own.
  BundleFile bundle;
  bundle.salt_b64 = base64_encode(salt);
  bundle.nonce_b64 = base64_encode(sealed.nonce);
  bundle.ciphertext_b64 = base64_encode(sealed.ciphertext);
  return bundle_to_pretty_json(bundle);
}

CoreResult<std::vector<BackupEntry>> decrypt_backup_bundle(std::string_view pass_phrase,
                                                           std::string_view bundle_bytes) {
  VX_TRY_ASSIGN(bundle, bundle_from_json(bundle_bytes));
  // Checked before any decoding or the deliberately slow key derivation, so an unknown layout is
  // refused cheaply.
  if (bundle.schema != 1) return err(format(kUnsupportedSchema));
  auto salt = base64_decode(bundle.salt_b64);
  if (!salt.ok()) return err(format(kSaltEncoding));
  auto nonce = base64_decode(bundle.nonce_b64);
  if (!nonce.ok()) return err(format(kNonceEncoding));
  auto ciphertext = base64_decode(bundle.ciphertext_b64);
  if (!ciphertext.ok()) return err(format(kBodyEncoding));
  const SecretKey key = pbkdf2_hmac_sha256(as_bytes(pass_phrase), *salt);
  auto plaintext = aes_gcm_decrypt(key, *nonce, *ciphertext, as_bytes(labels::kBackupBundle));
  // GCM cannot tell a wrong key from altered data, so every decryption error becomes this one
  // message.
  if (!plaintext.ok()) return err(CoreError::crypto(std::string(kWrongPassPhrase)));
  VX_TRY_ASSIGN(entries, backup_entries_from_json(as_text(*plaintext)));
  // A valid tag shows only that the writer knew the phrase, not that the names are acceptable.
  VX_TRY(check_entry_names(entries));
  return entries;
}

}  // namespace vantrope::core
