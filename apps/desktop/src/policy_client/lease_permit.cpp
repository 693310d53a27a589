/*
 * Checks a signed lease answer and returns the lease parsed from the signed bytes.
 * verify_lease_permit decodes the two members and the server key, tests the key's length and curve
 * point, and verifies the signature before the lease is parsed as JSON; document, device, purpose
 * and expiry are compared after that. The first check that fails decides the text returned, so the
 * order of the steps is part of the behaviour. Big-number work is confined to is_ed25519_point and
 * its helper, which keep no state between calls.
 */
#include "policy_client/lease_permit.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vantrope::desktop {

namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct BnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bignum = std::unique_ptr<BIGNUM, BnDeleter>;
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Bignum word(BN_ULONG value) {
  Bignum n(BN_new());
  if (n && BN_set_word(n.get(), value) != 1) n.reset();
  return n;
}

bool verify_ed25519(ByteView key, ByteView signature, ByteView message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; the one-shot call below takes the
  // whole message.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// A missing member, or one that is not text, decodes as the empty text: zero bytes.
Result<Bytes> decode_member(const nlohmann::json& answer, const char* name) {
  if (answer.is_object()) {
    const auto it = answer.find(name);
    if (it != answer.end() && it->is_string())
      return base64_decode(it->get_ref<const std::string&>());
  }
  return Bytes{};
}

// A missing or non-text member counts as a mismatch, and so does a lease that is not an object.
bool member_equals(const nlohmann::json& lease, const char* name, std::string_view expected) {
  if (!lease.is_object()) return false;
  const auto it = lease.find(name);
  return it != lease.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

bool is_ed25519_point(ByteView encoded) {
  if (encoded.size() != kPublicKeySize) return false;
  std::array<std::uint8_t, kPublicKeySize> y_bytes;
  std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
  // The encoding is y in little-endian order with the parity of x in the top bit: a last byte of
  // 0x81 means an odd x and leaves 0x01 for y.
  const bool x_odd = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  Bignum p(BN_new()), y(BN_lebin2bn(y_bytes.data(), y_bytes.size(), nullptr));
  Bignum d(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), e(BN_new()),
      legendre(BN_new());
  Bignum one = word(1), c19 = word(19), c121665 = word(121665), c121666 = word(121666);
  if (!ctx || !p || !y || !d || !y2 || !u || !v || !x2 || !e || !legendre || !one || !c19 ||
      !c121665 || !c121666)
    return false;
  BN_CTX* c = ctx.get();
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  if (BN_set_bit(p.get(), 255) != 1 || BN_sub(p.get(), p.get(), c19.get()) != 1) return false;
  // 255 bits reach 18 beyond p, so p to p + 18 would be second spellings of 0 to 18.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;  // not canonical
  if (BN_mod_inverse(d.get(), c121666.get(), p.get(), c) == nullptr ||
      BN_mod_mul(d.get(), d.get(), c121665.get(), p.get(), c) != 1 ||
      BN_mod_sub(d.get(), p.get(), d.get(), p.get(), c) != 1)
    return false;
  // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never 0 since -1/d is no square.
  if (BN_mod_sqr(y2.get(), y.get(), p.get(), c) != 1 ||
      BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), c) != 1 ||
      BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), c) != 1 ||
      BN_mod_add(v.get(), v.get(), one.get(), p.get(), c) != 1 ||
      BN_mod_inverse(v.get(), v.get(), p.get(), c) == nullptr ||
      BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), c) != 1)
    return false;
  // y = 1 gets here, since y^2 - 1 is 0: a last byte of 0x00 is accepted and 0x80 refused.
  if (BN_is_zero(x2.get())) return !x_odd;  // x = 0 has no odd form
  // x^2 must be a square: Euler's criterion, (x^2)^((p-1)/2) = 1.
  if (BN_sub(e.get(), p.get(), one.get()) != 1 || BN_rshift1(e.get(), e.get()) != 1 ||
      BN_mod_exp(legendre.get(), x2.get(), e.get(), p.get(), c) != 1)
    return false;
  // For a nonzero x^2 the power is 1 or p - 1. A square has two roots, x and p - x, one of them
  // odd, so either parity bit is acceptable.
  return BN_is_one(legendre.get());
}

Result<nlohmann::json> verify_lease_permit(const nlohmann::json& lease_answer,
                                           std::string_view document_id, std::string_view purpose,
                                           std::string_view server_pubkey_b64,
                                           std::string_view device_id, UtcTime now) {
  const auto fail = [](std::string_view text) { return err(std::string(text)); };
  auto lease_bytes = decode_member(lease_answer, "lease_bytes_b64");
  if (!lease_bytes.ok()) return fail(kPermitEncoding);
  // A missing signature passes this step as zero bytes and is refused further down by its length,
  // with kSignatureLength.
  auto signature = decode_member(lease_answer, "signature_b64");
  if (!signature.ok()) return fail(kPermitSignatureEncoding);
  auto key = base64_decode(server_pubkey_b64);
  if (!key.ok()) return fail(kServerKeyEncoding);
  if (key->size() != kPublicKeySize) return fail(kServerKeyLength);
  // Checked ahead of the signature, so that an unusable key is reported as such and not as a
  // forged permit.
  if (!is_ed25519_point(*key)) return fail(kServerKeyInvalid);
  if (signature->size() != kSignatureSize) return fail(kSignatureLength);
  if (!verify_ed25519(*key, *signature, *lease_bytes)) return fail(kPermitForged);

  nlohmann::json lease;
  try {
    // The very bytes whose signature held are parsed, so no unsigned member of the answer reaches
    // the lease.
    lease = nlohmann::json::parse(as_text(*lease_bytes));
  } catch (const nlohmann::json::exception&) {
    return fail(kPermitUnreadable);
  }
  if (!member_equals(lease, "document_id", document_id)) return fail(kPermitOtherDocument);
  if (!member_equals(lease, "device_id", device_id)) return fail(kPermitOtherDevice);
  if (!member_equals(lease, "purpose", purpose)) return fail(kPermitOtherPurpose);
  const auto expires = lease.find("expires_at");
  if (expires == lease.end() || !expires->is_string()) return fail(kPermitExpiryUnreadable);
  const auto expiry = parse_rfc3339(expires->get_ref<const std::string&>());
  if (!expiry.ok()) return fail(kPermitExpiryUnreadable);
  // An expiry equal to now still passes.
  if (*expiry < now) return fail(kPermitExpired);
  return lease;
}

}  // namespace vantrope::desktop
