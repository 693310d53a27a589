/*
 * Checks the primitives that sealing rests on: random identifiers, SHA-256, HMAC, AES-GCM, HKDF
 * and the splitting of keys into two shares. Expected values come from published vectors, from the
 * same construction written out with HMAC, or from OpenSSL called directly, so an error in the
 * core is not checked against itself. The hand-built HKDF cases rely on the HMAC function that the
 * digest tests pin to known values. Where output is random, the tests check its length, its
 * alphabet and that two results differ.
 */
#include "vantrope/seal-core/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "vantrope/seal-core/labels.hpp"

namespace vantrope::core {
namespace {

Bytes hex(std::string_view text) { return hex_decode(text).value(); }
Bytes key_bytes(std::uint8_t fill) { return Bytes(32, fill); }
// Expects a 32-byte buffer, such as key_bytes makes, since the result of the conversion is
// dereferenced directly.
Key32 key_of(const Bytes& b) { return *as_key32(b); }

TEST(LabelsTest, FixedLengthsAndAscii) {
  // The group key label goes into the HKDF info and the backup label into associated data, so a
  // changed label would give other keys or fail to open existing bundles.
  EXPECT_EQ(labels::kDocumentBlob.size(), 13u);
  EXPECT_EQ(labels::kGroupKey.size(), 15u);
  EXPECT_EQ(labels::kBackupBundle.size(), 18u);
  for (auto label : {labels::kDocumentBlob, labels::kGroupKey, labels::kBackupBundle}) {
    // The bounds leave out the space, control characters, DEL and all bytes outside ASCII.
    for (char c : label) EXPECT_TRUE(c > 0x20 && c < 0x7f) << label;
  }
}

TEST(IdentifierTest, LengthsAndAlphabets) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_NE(hex_encode(random_secret_key().view()), hex_encode(random_secret_key().view()));
  const std::string h = random_hex(24);
  EXPECT_EQ(h.size(), 48u);
  EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]{48}")));
  EXPECT_TRUE(std::regex_match(random_id("doc"), std::regex("doc_[0-9a-f]{16}")));
  EXPECT_NE(random_id("sess"), random_id("sess"));
  // A token is 11 characters, "VX:" and 8 hex digits, and the brackets make 13. One token may
  // happen to hold digits alone and say nothing about letter case, so many are drawn.
  for (int i = 0; i < 50; ++i) {
    const std::string bracketed = "[" + new_token() + "]";
    ASSERT_EQ(bracketed.size(), 13u);
    EXPECT_TRUE(std::regex_match(bracketed, std::regex(R"(\[VX:[0-9A-F]{8}\])"))) << bracketed;
  }
}

TEST(DigestTest, KnownValues) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(
      hmac_sha256_hex(std::string_view("Jefe"), std::string_view("what do ya want for nothing?")),
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is replaced by its digest.
  const Bytes long_key(100, 0x5a);
  const Sha256Digest hashed = sha256(long_key);
  EXPECT_EQ(hmac_sha256_hex(long_key, as_bytes("message")),
            hmac_sha256_hex(hashed, as_bytes("message")));
  EXPECT_EQ(hmac_sha256_hex(ByteView{}, ByteView{}),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(GcmTest, RoundTripAndFreshNonces) {
  const Bytes key = key_bytes(7);
  const Bytes plain = to_bytes("평문 bytes");
  const Bytes aad = to_bytes("doc|VX:00000000");
  // Both calls get identical input, so only a fresh nonce can make the outputs differ. Reusing a
  // nonce under one key would break GCM.
  const GcmSealed a = aes_gcm_encrypt(key_of(key), plain, aad);
  const GcmSealed b = aes_gcm_encrypt(key_of(key), plain, aad);
  EXPECT_EQ(a.nonce.size(), 12u);
  // The 16-byte tag is stored at the end of the ciphertext, which the "tag bit" case further down
  // relies on.
  EXPECT_EQ(a.ciphertext.size(), plain.size() + 16);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  const auto back = aes_gcm_decrypt(key_of(key), a.nonce, a.ciphertext, aad);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(Bytes(back->begin(), back->end()), plain);
  EXPECT_EQ(a.joined().size(), 12 + a.ciphertext.size());

  // An empty plaintext gives a ciphertext that is just the tag, and it still has to open as a
  // success with empty content.
  const GcmSealed empty = aes_gcm_encrypt(key_of(key), {}, {});
  EXPECT_EQ(empty.ciphertext.size(), 16u);
  EXPECT_TRUE(aes_gcm_decrypt(key_of(key), empty.nonce, empty.ciphertext, {})->empty());
}

TEST(GcmTest, RefusesEveryAlteration) {
  const Bytes key = key_bytes(1);
  const Bytes plain = to_bytes("some sealed value");
  const std::string aad_text = "doc_a1b2c3d4e5f6a7b8|VX:00FF00FF|binding|digest";
  const GcmSealed sealed = aes_gcm_encrypt(key_of(key), plain, as_bytes(aad_text));

  struct Case {
    std::string name;
    Bytes key, nonce, ciphertext;
    std::string aad;
    CoreErrorKind kind;
    std::string_view message;
  };
  // Takes the buffer by value, so the sealed original stays intact for the other cases.
  auto flip = [](Bytes b, std::size_t byte, int bit) {
    b[byte] ^= static_cast<std::uint8_t>(1 << bit);
    return b;
  };
  // A nonce of the wrong length is reported as a Crypto error before anything is authenticated.
  // Every other change gives Tampered with one message, including a ciphertext of 15 bytes or
  // none, which is too short to hold the tag.
  std::vector<Case> cases = {
      {"nonce 11", key, Bytes(sealed.nonce.begin(), sealed.nonce.end() - 1), sealed.ciphertext,
       aad_text, CoreErrorKind::Crypto, kNonceLengthMessage},
      {"nonce 13", key,
       [&] {
         Bytes n = sealed.nonce;
         n.push_back(0);
         return n;
       }(),
       sealed.ciphertext, aad_text, CoreErrorKind::Crypto, kNonceLengthMessage},
      {"wrong key", key_bytes(2), sealed.nonce, sealed.ciphertext, aad_text,
       CoreErrorKind::Tampered, kDecryptFailedMessage},
      {"nonce bit", key, flip(sealed.nonce, 5, 0), sealed.ciphertext, aad_text,
       CoreErrorKind::Tampered, kDecryptFailedMessage},
      {"ciphertext bit", key, sealed.nonce, flip(sealed.ciphertext, 0, 7), aad_text,
       CoreErrorKind::Tampered, kDecryptFailedMessage},
      {"tag bit", key, sealed.nonce, flip(sealed.ciphertext, sealed.ciphertext.size() - 1, 3),
       aad_text, CoreErrorKind::Tampered, kDecryptFailedMessage},
      {"15-byte ciphertext", key, sealed.nonce,
       Bytes(sealed.ciphertext.begin(), sealed.ciphertext.begin() + 15), aad_text,
       CoreErrorKind::Tampered, kDecryptFailedMessage},
      {"empty ciphertext",
       key,
       sealed.nonce,
       {},
       aad_text,
       CoreErrorKind::Tampered,
       kDecryptFailedMessage},
      {"aad shortened", key, sealed.nonce, sealed.ciphertext,
       aad_text.substr(0, aad_text.size() - 1), CoreErrorKind::Tampered, kDecryptFailedMessage},
      {"aad empty", key, sealed.nonce, sealed.ciphertext, "", CoreErrorKind::Tampered,
       kDecryptFailedMessage},
  };
  // Each byte of the associated data matters, whichever part of it holds the byte.
  for (std::size_t i = 0; i < aad_text.size(); i += 7) {
    std::string changed = aad_text;
    changed[i] ^= 0x01;
    cases.push_back({"aad byte " + std::to_string(i), key, sealed.nonce, sealed.ciphertext, changed,
                     CoreErrorKind::Tampered, kDecryptFailedMessage});
  }
  for (const auto& c : cases) {
    const auto got = aes_gcm_decrypt(key_of(c.key), c.nonce, c.ciphertext, as_bytes(c.aad));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), CoreError(c.kind, std::string(c.message))) << c.name;
  }
}

TEST(HkdfTest, Rfc5869Sha256Vectors) {
  struct Case {
    std::string ikm, salt, info;
    std::size_t length;
    std::string okm;
  };
  // These hold hex text for three runs of 80 bytes each, which is longer than the 64-byte HMAC
  // block and so also covers a salt that must be hashed first.
  std::string ikm2, salt2, info2;
  for (int i = 0x00; i <= 0x4f; ++i) ikm2 += hex_encode(Bytes{static_cast<std::uint8_t>(i)});
  for (int i = 0x60; i <= 0xaf; ++i) salt2 += hex_encode(Bytes{static_cast<std::uint8_t>(i)});
  for (int i = 0xb0; i <= 0xff; ++i) info2 += hex_encode(Bytes{static_cast<std::uint8_t>(i)});
  // HKDF yields 32 bytes a round. A length of 42 takes two rounds and keeps 10 bytes of the
  // second, and 82 takes three and keeps 18 of the last. The third case leaves salt and info
  // empty.
  const std::vector<Case> cases = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm2, salt2, info2, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65"
       "e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const SecureBytes okm = hkdf_sha256(hex(c.ikm), hex(c.salt), hex(c.info), c.length);
    EXPECT_EQ(hex_encode(okm), c.okm);
  }
}

// RFC 5869 computed apart from the sealing core: the PRK by the library's one-shot HMAC, the
// expansion by the library's own HKDF in its expand-only mode.
std::string library_hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  // The data pointer of an empty view may be null, so OpenSSL is given the address of a real byte
  // together with length zero.
  static const std::uint8_t kEmpty = 0;
  const auto ptr = [](ByteView b) { return b.empty() ? &kEmpty : b.data(); };
  std::uint8_t prk[32];
  std::size_t prk_len = 0;
  // In the extract step the salt is the HMAC key and the input key is the message, so the argument
  // order here is not a slip. An empty salt equals the 32 zero bytes of the RFC, because HMAC pads
  // its key with zeros.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, ptr(salt), salt.size(), ptr(ikm),
                ikm.size(), prk, sizeof prk, &prk_len) == nullptr)
    return "EVP_Q_mac failed";
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                EVP_KDF_CTX_free);
  // The parameter array stores the address of this variable, so it has to live until the derive
  // call returns.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, prk, prk_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(ptr(info)),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  Bytes okm(length);
  // A failed fetch leaves the context null as well, so this one test covers both. Failures return
  // words that no hex string can equal, so the caller's comparison fails and prints the step.
  if (!ctx || EVP_KDF_derive(ctx.get(), okm.data(), okm.size(), params) != 1)
    return "EVP_KDF_derive failed";
  return hex_encode(okm);
}

// Two empty key shares recombine to the empty key, and a sidecar without its share reads with
// an empty one: the derivation must give the RFC's value for it, not stop the process.
TEST(HkdfTest, EmptyInputKeyDerivesAsTheRfcDefinesIt) {
  const std::string doc_id = "doc_a1b2c3d4e5f6a7b8";
  const auto empty = combine_key_shares(Bytes{}, Bytes{});
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->empty());
  struct Case {
    std::uint32_t group;
    std::string okm;  // by an HMAC written out apart from this code
  } cases[] = {
      {0, "7b31a23eddf69fd4fd1dd7eca5c829e2966e4150844d3167c79ee89ce8bd6469"},
      {7, "dd4ab37d423a3c57c36eb2e986bc7de62e6729d0efd8d1c99aee37b5728158d0"},
  };
  for (const Case& c : cases) {
    // The group number follows the label as decimal text with no separator, for example "7" for
    // group 7.
    const std::string info = std::string(labels::kGroupKey) + std::to_string(c.group);
    EXPECT_EQ(library_hkdf({}, as_bytes(doc_id), as_bytes(info), 32), c.okm) << c.group;
    EXPECT_EQ(hex_encode(derive_group_key(*empty, doc_id, c.group).view()), c.okm) << c.group;
  }
  // Salt, input and info all empty, over two blocks.
  EXPECT_EQ(hex_encode(hkdf_sha256({}, {}, {}, 42)),
            "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe181e59c2ec0fe6e7e7ac26");
  EXPECT_EQ(hex_encode(hkdf_sha256({}, {}, {}, 42)), library_hkdf({}, {}, {}, 42));
  // And the library agrees with the RFC's own vectors through the same helper.
  EXPECT_EQ(library_hkdf(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                         hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(HkdfTest, GroupKeyIsOneHkdfBlockOverLabelAndDecimalGroup) {
  const Bytes doc_key = key_bytes(0x42);
  const std::string doc_id = "doc_a1b2c3d4e5f6a7b8";
  // Zero and the largest 32-bit value are the ends of the range. Groups 1 and 10 share their first
  // digit, so a key that ignored the rest of the number would show up below.
  for (std::uint32_t group : {0u, 1u, 10u, 4294967295u}) {
    // Extract and expand written out with HMAC, as RFC 5869 defines them.
    const Sha256Digest prk = hmac_sha256(as_bytes(doc_id), doc_key);
    std::string info = std::string(labels::kGroupKey) + std::to_string(group);
    Bytes block(info.begin(), info.end());
    // The round counter comes last, and the first round has no earlier block to put in front of
    // the info. One round gives 32 bytes, the whole key.
    block.push_back(0x01);
    const Sha256Digest expected = hmac_sha256(prk, block);
    const SecretKey got = derive_group_key(doc_key, doc_id, group);
    EXPECT_EQ(hex_encode(got.view()), hex_encode(expected)) << group;
  }
  EXPECT_NE(hex_encode(derive_group_key(doc_key, doc_id, 1).view()),
            hex_encode(derive_group_key(doc_key, doc_id, 10).view()));
  EXPECT_NE(hex_encode(derive_group_key(doc_key, doc_id, 1).view()),
            hex_encode(derive_group_key(doc_key, "doc_0000000000000000", 1).view()));
}

TEST(KeySplitTest, SharesRecombineAndLengthsMustMatch) {
  // Shares are as long as the key whatever its length, so the sizes include empty, a single byte
  // and one past the usual 32.
  for (std::size_t n : {0u, 1u, 32u, 33u}) {
    const Bytes key = random_bytes(n);
    const KeyShares shares = split_key(key);
    ASSERT_EQ(shares.share_a.size(), n);
    ASSERT_EQ(shares.share_b.size(), n);
    const auto back = combine_key_shares(shares.share_a, shares.share_b);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(Bytes(back->begin(), back->end()), key);
  }
  // Shares of 32 and 31 bytes are refused outright and not cut to the shorter one.
  const auto bad = combine_key_shares(Bytes(32, 1), Bytes(31, 1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "암호화 오류: 키 조각 길이 불일치");
}

}  // namespace
}  // namespace vantrope::core
