// A sidecar arrives inside a received package. Feeds arbitrary text to the sidecar reader and
// opens what it reads with a fixed key (the seeds are sealed under it, so both the opening and
// the refusal are reached). Nothing may crash, hang or run out of memory, and:
// - a sidecar read, written back, reads as the same sidecar, and writing that gives the same
//   text;
// - opening a document part or a sealed value either gives its plaintext or is refused as not
//   base64 (Format), tampered, or of the wrong shape (Crypto);
// - decrypting a part straight from its base64 text answers exactly as decoding it first and
//   then decrypting the bytes does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gcm_text.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/seal-core/vault_json.hpp"

namespace {

namespace core = vantrope::core;
using core::CoreErrorKind;

void check(bool holds) {
  if (!holds) std::abort();
}

// The key of the seeds: 32 bytes 0x00, 0x01, ..., 0x1f.
constexpr std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}();
constexpr std::string_view kAssociatedData = "vantrope fuzz";

void check_refusal(const core::CoreError& e) {
  check(e.kind() == CoreErrorKind::Format || e.kind() == CoreErrorKind::Tampered ||
        e.kind() == CoreErrorKind::Crypto);
}

// The streaming decryption against decoding first, for one nonce and ciphertext text.
void check_streaming(std::string_view nonce_b64, std::string_view ciphertext_b64) {
  const auto nonce = vantrope::base64_decode(nonce_b64);
  if (!nonce.ok()) return;
  const core::CoreError invalid = core::CoreError::format("not base64");
  const core::Key32 key(kKey);
  const auto streamed = core::detail::aes_gcm_decrypt_from_base64(
      key, *nonce, ciphertext_b64, vantrope::as_bytes(kAssociatedData), invalid);
  const auto ciphertext = vantrope::base64_decode(ciphertext_b64);
  if (!ciphertext.ok()) {
    check(!streamed.ok() && streamed.error() == invalid);
    return;
  }
  const auto direct =
      core::aes_gcm_decrypt(key, *nonce, *ciphertext, vantrope::as_bytes(kAssociatedData));
  check(streamed.ok() == direct.ok());
  if (direct.ok()) {
    check(*streamed == *direct);
  } else {
    check(streamed.error() == direct.error());
  }
}

void check_document(const core::VaultFile& vault, const core::EncryptedDocument& blob) {
  const auto plain =
      core::decrypt_document(kKey, vault.document_id, vault.sealed_document_digest, blob);
  if (!plain.ok()) check_refusal(plain.error());
  check_streaming(blob.nonce, blob.ciphertext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto vault = core::vault_from_json(text);
  if (!vault.ok()) {
    check(vault.error().kind() == CoreErrorKind::Serialization);
    return 0;
  }
  const auto written = core::vault_to_pretty_json(*vault);
  check(written.ok());
  const auto reread = core::vault_from_json(*written);
  check(reread.ok() && *reread == *vault);
  const auto again = core::vault_to_pretty_json(*reread);
  check(again.ok() && *again == *written);

  for (const auto* blob :
       {&vault->encrypted_document, &vault->encrypted_original, &vault->encrypted_text_index}) {
    if (*blob) check_document(*vault, **blob);
  }
  // A few sealed values are enough: each costs a key derivation.
  for (std::size_t i = 0; i < vault->atoms.size() && i < 8; ++i) {
    const auto plain = core::decrypt_atom(kKey, vault->document_id, vault->sealed_document_digest,
                                          vault->atoms[i]);
    if (!plain.ok()) check_refusal(plain.error());
    check_streaming(vault->atoms[i].nonce, vault->atoms[i].ciphertext);
  }
  return 0;
}
