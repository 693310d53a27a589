#include "vantrope/seal-core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "evp_handles.hpp"
#include "gcm_parallel.hpp"
#include "gcm_text.hpp"
#include "large_buffer.hpp"
#include "vantrope/seal-core/labels.hpp"

namespace vantrope::core {

namespace {

using detail::CipherCtx;

[[noreturn]] void fatal(const char* what) { detail::crypto_library_failure(what); }

// EVP update calls take an int length.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

// Decryption has a failure result, so a failure of the library there is reported, not fatal.
CoreError library_failure(const char* what) {
  return CoreError::crypto(std::string(detail::kLibraryFailurePrefix) + what);
}

// One pass of AES-256-GCM in a single context: key and nonce, the associated data, the text in
// pieces, then the tag. Encrypting has no failure result, so the library's failures stop the
// process; decrypting reports them, and notes when the cipher refuses input (beyond GCM's
// limits, which no authentic text reaches), after which further pieces are skipped.
class GcmPass {
 public:
  static GcmPass encrypting(Key32 key, ByteView nonce, ByteView associated_data) {
    GcmPass pass(detail::new_cipher_ctx(), true);
    if (EVP_EncryptInit_ex2(pass.ctx_.get(), EVP_aes_256_gcm(), key.data(), nonce.data(),
                            nullptr) != 1) {
      fatal("EVP_EncryptInit_ex2");
    }
    pass.update(associated_data, nullptr);
    return pass;
  }

  static CoreResult<GcmPass> decrypting(Key32 key, ByteView nonce, ByteView associated_data) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return err(library_failure("EVP_CIPHER_CTX_new"));
    GcmPass pass(std::move(ctx), false);
    if (EVP_DecryptInit_ex2(pass.ctx_.get(), EVP_aes_256_gcm(), key.data(), nonce.data(),
                            nullptr) != 1) {
      return err(library_failure("EVP_DecryptInit_ex2"));
    }
    pass.update(associated_data, nullptr);
    return pass;
  }

  // Feeds `in`, writing as many bytes at `out`; a null `out` feeds associated data.
  void update(ByteView in, std::uint8_t* out) {
    for (std::size_t done = 0; done < in.size() && !refused_;) {
      const int n = static_cast<int>(std::min(kMaxUpdate, in.size() - done));
      std::uint8_t* to = out ? out + done : nullptr;
      int len = 0;
      const int ok = encrypting_ ? EVP_EncryptUpdate(ctx_.get(), to, &len, in.data() + done, n)
                                 : EVP_DecryptUpdate(ctx_.get(), to, &len, in.data() + done, n);
      if (ok != 1 || (out && len != n)) {
        if (encrypting_) fatal("EVP_EncryptUpdate");
        refused_ = true;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Decryption: whether the cipher refused some input.
  bool refused() const { return refused_; }

  // Encryption: ends the pass and writes the tag at `tag`.
  void seal(std::uint8_t* tag) {
    std::uint8_t rest[EVP_MAX_BLOCK_LENGTH];  // GCM writes nothing here
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx_.get(), rest, &len) != 1) fatal("EVP_EncryptFinal_ex");
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag) !=
        1) {
      fatal("EVP_CTRL_GCM_GET_TAG");
    }
  }

  // Decryption: ends the pass against `tag`; whether the text and its associated data are
  // authentic.
  CoreResult<bool> open(std::array<std::uint8_t, kGcmTagSize> tag) {
    if (refused_) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                            tag.data()) != 1) {
      return err(library_failure("EVP_CTRL_GCM_SET_TAG"));
    }
    std::uint8_t rest[EVP_MAX_BLOCK_LENGTH];
    int len = 0;
    return EVP_DecryptFinal_ex(ctx_.get(), rest, &len) == 1;
  }

 private:
  GcmPass(CipherCtx ctx, bool encrypting) : ctx_(std::move(ctx)), encrypting_(encrypting) {}
  CipherCtx ctx_;
  bool encrypting_;
  bool refused_ = false;
};

}  // namespace

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  std::size_t done = 0;
  while (done < n) {
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      fatal("the random source refused to supply bytes");
    }
    done += chunk;
  }
  return out;
}

SecretKey random_secret_key() {
  SecretKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    fatal("the random source refused to supply bytes");
  }
  return key;
}

std::string random_hex(std::size_t n) { return hex_encode(random_bytes(n)); }

std::string random_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += random_hex(8);
  return id;
}

std::string new_token() {
  std::string hex = random_hex(4);
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return "VX:" + hex;
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    fatal("EVP_Digest");
  }
  return out;
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

Sha256Digest hmac_sha256(ByteView key, ByteView message) {
  Sha256Digest out{};
  std::size_t len = 0;
  // A zero-length key still needs a valid pointer for the library.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  const std::uint8_t* msg_ptr = message.empty() ? &kEmpty : message.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_ptr, key.size(), msg_ptr,
                message.size(), out.data(), out.size(), &len) == nullptr ||
      len != out.size()) {
    fatal("EVP_Q_mac");
  }
  return out;
}

std::string hmac_sha256_hex(ByteView key, ByteView message) {
  return hex_encode(hmac_sha256(key, message));
}

Bytes GcmSealed::joined() const {
  Bytes out;
  out.reserve(nonce.size() + ciphertext.size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

GcmSealed aes_gcm_encrypt(Key32 key, ByteView plaintext, ByteView associated_data) {
  GcmSealed sealed;
  sealed.nonce = random_bytes(kGcmNonceSize);
  if (const unsigned threads = detail::gcm_threads(plaintext.size()); threads > 1) {
    detail::gcm_encrypt_parallel(key, sealed.nonce, plaintext, associated_data, sealed.ciphertext,
                                 threads);
    return sealed;
  }
  detail::size_large_buffer(sealed.ciphertext, plaintext.size() + kGcmTagSize);
  GcmPass pass = GcmPass::encrypting(key, sealed.nonce, associated_data);
  pass.update(plaintext, sealed.ciphertext.data());
  pass.seal(sealed.ciphertext.data() + plaintext.size());
  return sealed;
}

CoreResult<SecureBytes> aes_gcm_decrypt(Key32 key, ByteView nonce, ByteView ciphertext_with_tag,
                                        ByteView associated_data) {
  if (nonce.size() != kGcmNonceSize) {
    return err(CoreError::crypto(std::string(kNonceLengthMessage)));
  }
  const auto tampered = [] { return err(CoreError::tampered(std::string(kDecryptFailedMessage))); };
  if (ciphertext_with_tag.size() < kGcmTagSize) return tampered();

  const std::size_t body = ciphertext_with_tag.size() - kGcmTagSize;
  const ByteView ciphertext = ciphertext_with_tag.first(body);
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy(ciphertext_with_tag.begin() + static_cast<std::ptrdiff_t>(body),
            ciphertext_with_tag.end(), tag.begin());

  SecureBytes plaintext;
  if (const unsigned threads = detail::gcm_threads(body); threads > 1) {
    const detail::GcmSource in{.ciphertext = ciphertext, .tag = tag};
    switch (
        detail::gcm_decrypt_parallel(key, nonce, in, body, associated_data, plaintext, threads)) {
      case detail::GcmOpened::Opened:
        return plaintext;
      case detail::GcmOpened::InvalidText:
      case detail::GcmOpened::Tampered:
        return tampered();
      case detail::GcmOpened::NotRun:
        break;  // the one pass below
    }
  }
  detail::size_large_buffer(plaintext, body);
  VX_TRY_ASSIGN(pass, GcmPass::decrypting(key, nonce, associated_data));
  pass.update(ciphertext, plaintext.data());
  // The plaintext buffer is cleared on release, so a failed check leaves nothing behind.
  VX_TRY_ASSIGN(authentic, pass.open(tag));
  if (!authentic) return tampered();
  return plaintext;
}

SecureBytes hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::size_t length) {
  // Extract and expand written out with HMAC as RFC 5869 defines them: the library's HKDF
  // refuses an empty input key, which the RFC allows and two empty key shares give. An absent
  // salt is HashLen zero bytes, which HMAC pads to the same key as an empty one.
  constexpr std::size_t kHashLen = 32;
  Sha256Digest prk = hmac_sha256(salt, input_key);
  SecureBytes out(length);
  SecureBytes block;
  block.reserve(kHashLen + info.size() + 1);
  Sha256Digest t{};
  std::size_t done = 0;
  for (unsigned counter = 1; done < length; ++counter) {
    // T(n) = HMAC(PRK, T(n-1) | info | n), with T(0) empty.
    block.clear();
    if (counter > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(static_cast<std::uint8_t>(counter));
    t = hmac_sha256(prk, block);
    const std::size_t n = std::min(kHashLen, length - done);
    std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  secure_clear(prk.data(), prk.size());
  secure_clear(t.data(), t.size());
  return out;
}

SecretKey derive_group_key(ByteView document_key, std::string_view document_id,
                           std::uint32_t group) {
  std::string info(labels::kGroupKey);
  info += std::to_string(group);
  const SecureBytes okm = hkdf_sha256(document_key, as_bytes(document_id), as_bytes(info), 32);
  return SecretKey(Key32(okm.data(), 32));
}

KeyShares split_key(ByteView key) {
  KeyShares shares;
  Bytes random = random_bytes(key.size());
  shares.share_a = secure_copy(random);
  secure_clear(random.data(), random.size());
  shares.share_b.resize(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    shares.share_b[i] = static_cast<std::uint8_t>(key[i] ^ shares.share_a[i]);
  }
  return shares;
}

CoreResult<SecureBytes> combine_key_shares(ByteView share_a, ByteView share_b) {
  if (share_a.size() != share_b.size()) {
    return err(CoreError::crypto(std::string(kShareLengthMessage)));
  }
  SecureBytes key(share_a.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(share_a[i] ^ share_b[i]);
  }
  return key;
}

namespace detail {

void crypto_library_failure(const char* what) {
  std::fprintf(stderr, "vantrope: %s%s\n", kLibraryFailurePrefix.data(), what);
  std::abort();
}

namespace {
// A multiple of 3 bytes, so that the base64 of the pieces concatenates; small enough to stay
// in cache between encryption and encoding.
constexpr std::size_t kTextPiece = 3 * 16 * 1024;
// A multiple of 4 characters.
constexpr std::size_t kTextChars = 4 * 16 * 1024;
}  // namespace

GcmText aes_gcm_encrypt_to_base64(Key32 key, ByteView plaintext, ByteView associated_data) {
  GcmText out;
  const Bytes nonce = random_bytes(kGcmNonceSize);
  out.nonce_b64 = base64_encode(nonce);
  if (const unsigned threads = gcm_threads(plaintext.size()); threads > 1) {
    gcm_encrypt_parallel(key, nonce, plaintext, associated_data, out.ciphertext_b64, threads);
    return out;
  }
  size_large_buffer(out.ciphertext_b64, base64_encoded_size(plaintext.size() + kGcmTagSize));

  GcmPass pass = GcmPass::encrypting(key, nonce, associated_data);
  Bytes piece(kTextPiece + kGcmTagSize);
  const auto encrypt = [&](std::size_t from, std::size_t n) {
    pass.update(plaintext.subspan(from, n), piece.data());
  };
  char* text = out.ciphertext_b64.data();
  std::size_t done = 0;
  while (plaintext.size() - done > kTextPiece) {
    encrypt(done, kTextPiece);
    base64_encode_to(ByteView(piece).first(kTextPiece), text);
    text += kTextPiece / 3 * 4;
    done += kTextPiece;
  }
  const std::size_t rest = plaintext.size() - done;
  encrypt(done, rest);
  pass.seal(piece.data() + rest);
  base64_encode_to(ByteView(piece).first(rest + kGcmTagSize), text);
  return out;
}

CoreResult<SecureBytes> aes_gcm_decrypt_from_base64(Key32 key, ByteView nonce,
                                                    std::string_view ciphertext_b64,
                                                    ByteView associated_data,
                                                    const CoreError& invalid) {
  const std::string_view text = ciphertext_b64;
  // A text that is no base64 is reported before anything the cipher would say.
  const auto validated_failure = [&](CoreError failure) -> CoreResult<SecureBytes> {
    if (!base64_decode(text).ok()) return err(invalid);
    return err(std::move(failure));
  };
  if (nonce.size() != kGcmNonceSize) {
    return validated_failure(CoreError::crypto(std::string(kNonceLengthMessage)));
  }
  if (text.size() % 4 != 0) return err(invalid);
  std::size_t pad = 0;
  if (text.size() >= 4 && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t total = text.size() / 4 * 3 - pad;
  if (total < kGcmTagSize) {
    return validated_failure(CoreError::tampered(std::string(kDecryptFailedMessage)));
  }
  const std::size_t body = total - kGcmTagSize;
  SecureBytes plaintext;
  if (const unsigned threads = gcm_threads(body); threads > 1) {
    const GcmSource in{.base64 = text, .from_base64 = true};
    switch (gcm_decrypt_parallel(key, nonce, in, body, associated_data, plaintext, threads)) {
      case GcmOpened::Opened:
        return plaintext;
      case GcmOpened::InvalidText:
        return err(invalid);
      case GcmOpened::Tampered:
        return err(CoreError::tampered(std::string(kDecryptFailedMessage)));
      case GcmOpened::NotRun:
        break;  // the one pass below
    }
  }
  size_large_buffer(plaintext, body);
  const auto tampered = [] { return err(CoreError::tampered(std::string(kDecryptFailedMessage))); };

  VX_TRY_ASSIGN(pass, GcmPass::decrypting(key, nonce, associated_data));
  if (pass.refused())
    return validated_failure(CoreError::tampered(std::string(kDecryptFailedMessage)));
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::size_t fed = 0;
  std::size_t tag_bytes = 0;
  for (std::size_t at = 0; at < text.size(); at += kTextChars) {
    const std::string_view chars = text.substr(at, kTextChars);
    auto piece = base64_decode(chars);
    if (!piece.ok()) return err(invalid);
    // Padding is allowed only at the very end of the text.
    const bool last = at + kTextChars >= text.size();
    if (!last && piece->size() != chars.size() / 4 * 3) return err(invalid);
    // After a refusal the rest of the text is still checked for its base64.
    const std::size_t to_body = std::min(piece->size(), body - fed);
    pass.update(ByteView(*piece).first(to_body), plaintext.data() + fed);
    fed += to_body;
    for (std::size_t i = to_body; i < piece->size(); ++i) tag[tag_bytes++] = (*piece)[i];
  }
  VX_TRY_ASSIGN(authentic, pass.open(tag));
  if (!authentic) return tampered();
  return plaintext;
}

}  // namespace detail

void secure_clear(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace vantrope::core
