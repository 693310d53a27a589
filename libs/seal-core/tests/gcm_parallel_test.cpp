/*
 * Checks that splitting AES-256-GCM over threads gives the same bytes as a single pass, and that
 * opening refuses altered input and leaves no plaintext behind. The field arithmetic is tested
 * first against known products. The engine is then driven over the sizes from shapes(), with
 * one_pass_gcm, which calls OpenSSL directly, as the yardstick. open_both feeds the same sealed
 * data as raw bytes and as base64, so both forms must get the same verdict. The last test goes
 * through the public operations, which take no thread count.
 */
#include "../src/gcm_parallel.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/labels.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/support/cores.hpp"

namespace vantrope::core::detail {
namespace {

// A multiple of both 16 and 3, so a piece ends on a cipher block and on a base64 group at once:
// 49152 bytes are 3072 blocks and 65536 characters.
constexpr std::size_t kPiece = 3 * 16 * 1024;  // the engine's inner piece

// One GCM pass straight through the library: what every parallel result must equal.
Bytes one_pass_gcm(ByteView key, ByteView nonce, ByteView plain, ByteView aad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The extra 16 bytes take the tag, straight after the ciphertext.
  Bytes out(plain.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr), 1);
  // A null output makes the library take these bytes as associated data; they have to go in before
  // the plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())),
            1);
  // GCM works as a stream, so this step writes no bytes; it completes the tag, which can be
  // fetched only afterwards.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

GfBlock block_of(std::string_view hex) { return gf_load(hex_decode(hex).value().data()); }

TEST(GfTest, ProductsOfTheGcmReferenceCase) {
  // AES-128 under the zero key over one zero block and no associated data: H, the ciphertext
  // block C, X1 = C H and GHASH = (X1 + [0]64 || [128]64) H.
  const GfBlock h = block_of("66e94bd4ef8a2c3b884cfa59ca342b2e");
  const GfBlock c = block_of("0388dace60b6a392f328c2b971b2fe78");
  const GfBlock x1 = block_of("5e2ec746917062882c85b0685353deb7");
  // Both orders are tried because the product is commutative, while code may treat its two
  // arguments differently.
  EXPECT_EQ(gf_multiply(c, h), x1);
  EXPECT_EQ(gf_multiply(h, c), x1);
  EXPECT_EQ(gf_multiply(x1 ^ GfBlock{0, 128}, h), block_of("f38cbb1ad69223dcc3457ae5b6b0f885"));
  EXPECT_EQ(gf_multiply(h, kGfOne), h);
  EXPECT_EQ(gf_multiply(h, GfBlock{}), GfBlock{});
  Bytes stored(16);
  gf_store(x1, stored.data());
  EXPECT_EQ(hex_encode(stored), "5e2ec746917062882c85b0685353deb7");
}

TEST(GfTest, PowersAreRepeatedProducts) {
  const GfBlock h = block_of("acbef20579b4b8ebce889bac8732dad7");
  GfBlock expected = kGfOne;
  std::uint64_t k = 0;
  for (std::uint64_t want : {0, 1, 2, 3, 7, 64, 65, 1000}) {
    // k carries over from one wanted exponent to the next, so the list has to ascend: going from 7
    // to 64 costs 57 more products. For 0 the loop does not run and the power must be one.
    for (; k < want; ++k) expected = gf_multiply(expected, h);
    EXPECT_EQ(gf_power(h, want), expected) << want;
  }
}

TEST(ParallelGcmTest, ThreadsOnlyForLargeInputsWithinTheGcmLimit) {
  // One byte under the threshold and one byte over the GCM limit are the nearest sizes that must
  // stay on one thread; SIZE_MAX would catch size arithmetic that wraps.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kParallelGcmMinSize - 1,
                        static_cast<std::size_t>(kGcmMaxTextSize) + 1, SIZE_MAX}) {
    EXPECT_EQ(gcm_threads(n), 1u) << n;
  }
  const unsigned cores = usable_cores();
  for (std::size_t n : {kParallelGcmMinSize, static_cast<std::size_t>(kGcmMaxTextSize)}) {
    // The floor depends on the machine: with 2 cores at least 2 threads are expected, with 32 at
    // least 4.
    EXPECT_GE(gcm_threads(n), std::min(cores, 4u)) << n;
    EXPECT_LE(gcm_threads(n), 16u) << n;
  }
}

struct Shape {
  unsigned threads;
  std::size_t size;
};

// Sizes around every boundary of the split: blocks and base64 groups, chunks (equal, one byte
// short or over, a lone tail), more threads than chunks, and pieces inside a chunk.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  // 48 is the smallest length that ends both a 16-byte block and a 3-byte base64 group, so 47, 48,
  // 49, 95 and 97 sit around its multiples.
  for (std::size_t n : {0, 1, 15, 16, 17, 47, 48, 49, 95, 97}) out.push_back({3, n});
  out.push_back({8, 0});
  out.push_back({8, 49});
  for (unsigned t : {2u, 3u, 8u}) {
    // 98352 bytes, two pieces and 48 more, so a chunk is not a whole number of pieces yet still
    // ends on a block and a base64 group. With t = 3, chunk * (t - 1) + 17 leaves one block and
    // one byte past two full chunks.
    const std::size_t chunk = 2 * kPiece + 48;
    for (std::size_t n : {chunk * t, chunk * t - 1, chunk * t + 1, chunk * (t - 1) + 1,
                          chunk * (t - 1) + 17, chunk * t - kPiece}) {
      out.push_back({t, n});
    }
  }
  // More chunks than threads: the threads take about 1 MiB at a time.
  out.push_back({2, 3 * 21 * kPiece + 17});
  // 21 pieces are 1032192 bytes, the most whole pieces that fit in 1 MiB. Here four such lengths
  // meet three threads with no tail.
  out.push_back({3, 4 * 21 * kPiece});
  return out;
}

const std::vector<std::string>& associated_data() {
  // The third text has 115 bytes, seven blocks and 3 bytes, so the hash has to pad it. It stays
  // last because the decryption test takes back() and cuts one character off it.
  static const std::vector<std::string> list = {
      "", "a", "doc_a1b2c3d4e5f6a7b8|0123456789abc|" + std::string(64, 'd') + "|application/pdf"};
  return list;
}

std::string describe(const Shape& s, const std::string& aad) {
  return std::to_string(s.threads) + " threads, " + std::to_string(s.size) + " bytes, aad " +
         std::to_string(aad.size());
}

TEST(ParallelGcmTest, EncryptionEqualsOnePass) {
  const Bytes key = random_bytes(32);
  const Bytes nonce = random_bytes(12);
  for (const Shape& s : shapes()) {
    const Bytes plain = random_bytes(s.size);
    for (const std::string& aad : associated_data()) {
      const Bytes expected = one_pass_gcm(key, nonce, plain, as_bytes(aad));
      Bytes bytes(7, 0xee);  // whatever the buffer held before is replaced
      gcm_encrypt_parallel(*as_key32(key), nonce, plain, as_bytes(aad), bytes, s.threads);
      EXPECT_EQ(bytes, expected) << describe(s, aad);
      // The string form must be the base64 of ciphertext and tag as one run; encoding each part
      // alone could put padding in the middle.
      std::string text = "#";
      gcm_encrypt_parallel(*as_key32(key), nonce, plain, as_bytes(aad), text, s.threads);
      EXPECT_EQ(text, base64_encode(expected)) << describe(s, aad);
    }
  }
}

// Opens `sealed` (ciphertext and tag) both as bytes and as base64 text.
std::vector<std::pair<GcmOpened, SecureBytes>> open_both(const Bytes& key, const Bytes& nonce,
                                                         const Bytes& sealed,
                                                         const std::string& aad, unsigned threads) {
  // Needs at least the 16 tag bytes, or the subtraction wraps.
  const std::size_t body = sealed.size() - 16;
  const std::string text = base64_encode(sealed);
  std::vector<std::pair<GcmOpened, SecureBytes>> out;
  for (const GcmSource& in :
       {GcmSource{.ciphertext = ByteView(sealed).first(body), .tag = ByteView(sealed).last(16)},
        GcmSource{.base64 = text, .from_base64 = true}}) {
    // Starts filled, so that the callers can see old contents replaced on success and cleared on
    // refusal.
    SecureBytes plain = secure_copy(as_bytes("left over"));
    const GcmOpened got =
        gcm_decrypt_parallel(*as_key32(key), nonce, in, body, as_bytes(aad), plain, threads);
    out.emplace_back(got, std::move(plain));
  }
  return out;
}

TEST(ParallelGcmTest, DecryptionOpensAndRefusesAnyFlippedBit) {
  const Bytes key = random_bytes(32);
  const Bytes nonce = random_bytes(12);
  for (const Shape& s : shapes()) {
    const Bytes plain = random_bytes(s.size);
    const std::string& aad = associated_data().back();
    const Bytes sealed = one_pass_gcm(key, nonce, plain, as_bytes(aad));
    for (const auto& [got, back] : open_both(key, nonce, sealed, aad, s.threads)) {
      EXPECT_EQ(got, GcmOpened::Opened) << describe(s, aad);
      EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin(), plain.end()))
          << describe(s, aad);
    }
    // The first byte, the middle, the last ciphertext byte and the tag.
    for (std::size_t at : {std::size_t{0}, s.size / 2, s.size - 1, s.size + 15}) {
      // At size 0, s.size - 1 wraps to SIZE_MAX and is skipped, while positions 0 and 15 hit the
      // tag. s.size + 15 is the last tag byte for every size.
      if (at >= sealed.size()) continue;
      Bytes flipped = sealed;
      flipped[at] ^= 0x10;
      for (const auto& [got, back] : open_both(key, nonce, flipped, aad, s.threads)) {
        EXPECT_EQ(got, GcmOpened::Tampered) << describe(s, aad) << ", byte " << at;
        EXPECT_TRUE(back.empty()) << "nothing unverified is left behind";
      }
    }
    // The sealed bytes are intact here and only the associated data is one character short, so the
    // tag comparison alone can notice.
    for (const auto& [got, back] :
         open_both(key, nonce, sealed, aad.substr(0, aad.size() - 1), s.threads)) {
      EXPECT_EQ(got, GcmOpened::Tampered) << describe(s, aad) << ", shorter aad";
    }
  }
}

TEST(ParallelGcmTest, TextErrorsComeBeforeTheTag) {
  const Bytes key = random_bytes(32);
  const Bytes nonce = random_bytes(12);
  const std::size_t size = 3 * (2 * kPiece + 48);
  Bytes sealed = one_pass_gcm(key, nonce, random_bytes(size), {});
  sealed.back() ^= 1;  // a wrong tag as well
  const std::string text = base64_encode(sealed);
  // A foreign character in each chunk, and padding where a chunk or a piece ends.
  for (const auto& [at, bad] :
       std::vector<std::pair<std::size_t, std::string>>{{10, "*"},
                                                        {text.size() / 2, "-"},
                                                        {text.size() - 30, " "},
                                                        {(2 * kPiece + 48) / 3 * 4 - 4, "AA=="},
                                                        {kPiece / 3 * 4 - 4, "AA=="}}) {
    std::string broken = text;
    // As many characters go out as come in, so the length stays 393432 and cannot cause the
    // refusal. The ciphertext takes the first 393408 of them, and all five positions fall inside
    // it. Padding at 65532 or 131132 would be right only at the end of the text.
    broken.replace(at, bad.size(), bad);
    SecureBytes plain;
    // The wrong tag alone would give Tampered; InvalidText shows that the text fault wins
    // whichever chunk holds it.
    EXPECT_EQ(gcm_decrypt_parallel(*as_key32(key), nonce, {.base64 = broken, .from_base64 = true},
                                   size, {}, plain, 3),
              GcmOpened::InvalidText)
        << at;
    EXPECT_TRUE(plain.empty()) << at;
  }
}

// Through the public operations, just below and just above the size where threads start.
TEST(ParallelGcmTest, PublicOperationsAroundTheThreshold) {
  const Bytes key = random_bytes(32);
  const std::string id = "doc_a1b2c3d4e5f6a7b8";
  const std::string digest(64, 'e');
  // Rebuilt by hand, so a change to the order or the separators of a document's associated data
  // shows up as a different tag.
  const std::string aad = id + "|" + std::string(labels::kDocumentBlob) + "|" + digest + "|m";
  for (std::size_t n : {kParallelGcmMinSize - 1, kParallelGcmMinSize + 1}) {
    const Bytes plain = random_bytes(n);
    const GcmSealed sealed = aes_gcm_encrypt(*as_key32(key), plain, as_bytes("a"));
    // The nonce is chosen inside the call, so the reference pass must use the one returned. The
    // ciphertext field carries the tag as its last 16 bytes.
    EXPECT_EQ(sealed.ciphertext, one_pass_gcm(key, sealed.nonce, plain, as_bytes("a"))) << n;
    const auto opened =
        aes_gcm_decrypt(*as_key32(key), sealed.nonce, sealed.ciphertext, as_bytes("a"));
    ASSERT_TRUE(opened.ok()) << n;
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end())) << n;
    Bytes flipped = sealed.ciphertext;
    flipped[n / 2] ^= 4;
    EXPECT_EQ(aes_gcm_decrypt(*as_key32(key), sealed.nonce, flipped, as_bytes("a")).error(),
              CoreError::tampered(std::string(kDecryptFailedMessage)))
        << n;

    const EncryptedDocument blob = encrypt_document(*as_key32(key), id, digest, "m", plain);
    const Bytes blob_nonce = base64_decode(blob.nonce).value();
    EXPECT_EQ(blob.ciphertext, base64_encode(one_pass_gcm(key, blob_nonce, plain, as_bytes(aad))))
        << n;
    const auto back = decrypt_document(key, id, digest, blob);
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_TRUE(std::equal(back->begin(), back->end(), plain.begin(), plain.end())) << n;
    EncryptedDocument changed = blob;
    // c stays bound to one character of changed for both edits: first another valid letter, which
    // only the tag can refuse, then a percent sign, which is refused as text.
    char& c = changed.ciphertext[blob.ciphertext.size() / 3];
    c = c == 'A' ? 'B' : 'A';  // still base64, other bits
    EXPECT_EQ(decrypt_document(key, id, digest, changed).error(),
              CoreError::tampered(std::string(kDecryptFailedMessage)))
        << n;
    c = '%';
    EXPECT_EQ(decrypt_document(key, id, digest, changed).error(),
              CoreError::format("document ciphertext base64 오류"))
        << n;
  }
}

}  // namespace
}  // namespace vantrope::core::detail
