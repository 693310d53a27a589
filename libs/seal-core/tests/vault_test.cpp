/*
 * Checks how single values (atoms) and whole documents are sealed under a document key, and how a
 * set of atoms is kept in a sidecar file. An atom is sealed with a key derived from the document
 * key and its group number, while a document is sealed with the document key itself. Both use
 * AES-GCM with associated data holding the document id and digest, so opening needs the same id
 * and digest as sealing. Several tests rebuild that key and associated data by hand, which pins
 * the stored format as well as the round trip. The last test saves and loads the sidecar and makes
 * a write fail part way.
 */
#include "vantrope/seal-core/vault.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vantrope/seal-core/labels.hpp"
#include "vantrope/seal-core/vault_json.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::core {
namespace {

// Wrong keys, edited fields and truncated data are expected to give this one message, so the error
// does not tell which of them was at fault.
constexpr std::string_view kTampered = "복호화 실패: 키·무결성·위치 바인딩 불일치";

// Each instance draws a new random key but keeps the same id and digest, so results that hold must
// not depend on a particular key.
struct Sealed {
  Bytes key = random_bytes(32);
  std::string id = "doc_a1b2c3d4e5f6a7b8";
  std::string digest = sha256_hex(std::string_view("sealed document bytes"));
};

std::string text_of(const SecureBytes& b) { return std::string(b.begin(), b.end()); }

// The digest input is id, token and decimal offset joined with '|'. Stored bindings depend on this
// exact text, so another separator or number format would no longer match them.
TEST(VaultTest, LocationBindingDigestsIdTokenAndDecimalOffset) {
  EXPECT_EQ(location_binding("doc_a1b2c3d4e5f6a7b8", "VX:00FF00FF", 0),
            sha256_hex(std::string_view("doc_a1b2c3d4e5f6a7b8|VX:00FF00FF|0")));
  EXPECT_EQ(location_binding("doc_a1b2c3d4e5f6a7b8", "VX:00FF00FF", 1024),
            sha256_hex(std::string_view("doc_a1b2c3d4e5f6a7b8|VX:00FF00FF|1024")));
  EXPECT_NE(location_binding("doc_1", "VX:00FF00FF", 10),
            location_binding("doc_1", "VX:00FF00FF", 11));
}

TEST(VaultTest, AtomsRoundTripAndEmptyValueIsTagOnly) {
  const Sealed s;
  // Covers multi-byte UTF-8, the empty string, and a single byte, which is the shortest value with
  // any ciphertext besides the tag.
  for (std::string value : {"홍길동 010-1234-5678", "", "x"}) {
    const std::string binding = location_binding(s.id, "VX:0000ABCD", 17);
    const VaultAtom atom =
        encrypt_atom(s.key, s.id, s.digest, "VX:0000ABCD", "CUSTOM", 2, "high", value, binding);
    EXPECT_EQ(atom.token, "VX:0000ABCD");
    EXPECT_EQ(atom.group, 2u);
    EXPECT_EQ(atom.location_binding, binding);
    const auto back = decrypt_atom(s.key, s.id, s.digest, atom);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(text_of(*back), value);
    if (value.empty()) {
      // An empty value still carries the 16-byte GCM tag, and base64 turns 16 bytes into six
      // groups of four characters: 24.
      EXPECT_EQ(atom.ciphertext.size(), 24u);
    }
  }
}

// An empty document key is reachable (two empty shares, a sidecar without its share): the atom
// then fails to open as any wrong key does, and the process goes on.
TEST(VaultTest, EmptyDocumentKeyFailsLikeAWrongKey) {
  const Sealed s;
  const std::string binding = location_binding(s.id, "VX:0000ABCD", 3);
  const VaultAtom atom =
      encrypt_atom(s.key, s.id, s.digest, "VX:0000ABCD", "CUSTOM", 4, "high", "값", binding);
  // Combining two empty shares succeeds and yields an empty key, so the failure has to come from
  // the decryption below.
  const auto empty = combine_key_shares(Bytes{}, Bytes{});
  ASSERT_TRUE(empty.ok());
  const auto opened = decrypt_atom(*empty, s.id, s.digest, atom);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), CoreError::tampered(std::string(kTampered)));
  // Sealing under the empty key works too, and only that key opens the value.
  const VaultAtom under_empty =
      encrypt_atom(*empty, s.id, s.digest, "VX:0000ABCD", "CUSTOM", 4, "high", "값", binding);
  const auto back = decrypt_atom(*empty, s.id, s.digest, under_empty);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(text_of(*back), "값");
  EXPECT_FALSE(decrypt_atom(s.key, s.id, s.digest, under_empty).ok());
  // Unlike an atom, whose key is derived and so comes out usable even from an empty document key,
  // a document needs the 32 key bytes themselves. The blob is sealed under the good key, so the
  // length error can only come from the empty one.
  const auto document = decrypt_document(
      *empty, s.id, s.digest,
      encrypt_document(*as_key32(s.key), s.id, s.digest, "application/pdf", to_bytes("%PDF")));
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.error(), CoreError::crypto("document encryption key must be 32 bytes"));
}

// Pins the atom format: the associated data is id, token, binding and digest joined with '|', in
// that order. The group number is not in that text; it takes effect through the derived key.
TEST(VaultTest, AtomsOfOneGroupShareTheGroupKey) {
  const Sealed s;
  // The bindings are plain strings here, since sealing takes the binding as given and does not
  // require a digest.
  const VaultAtom a = encrypt_atom(s.key, s.id, s.digest, "VX:00000001", "T", 5, "r", "one", "b1");
  const VaultAtom b = encrypt_atom(s.key, s.id, s.digest, "VX:00000002", "T", 5, "r", "two", "b2");
  // Decrypting by hand under the derived key proves which key sealed them.
  const SecretKey group_key = derive_group_key(s.key, s.id, 5);
  for (const VaultAtom* atom : {&a, &b}) {
    const std::string aad =
        s.id + "|" + atom->token + "|" + atom->location_binding + "|" + s.digest;
    EXPECT_TRUE(aes_gcm_decrypt(group_key, base64_decode(atom->nonce).value(),
                                base64_decode(atom->ciphertext).value(), as_bytes(aad))
                    .ok());
  }
}

TEST(VaultTest, SidecarEditsThatMustFailAndThoseThatMayNot) {
  const Sealed s;
  const VaultAtom atom = encrypt_atom(s.key, s.id, s.digest, "VX:12345678", "CUSTOM", 1, "high",
                                      "값", location_binding(s.id, "VX:12345678", 40));
  struct Case {
    std::string name;
    // Edits receive copies of the atom, the id and the digest, so one case cannot affect the next.
    std::function<void(VaultAtom&, std::string& id, std::string& digest)> edit;
    bool decrypts;
  };
  // Token, binding, id and digest fail through the associated data, and the group fails because
  // group 2 derives another key than group 1. The type and risk enter neither, so changing them
  // leaves the value readable. Flipping the lowest bit keeps edits small: the id ending in "b8"
  // becomes one ending in "b9".
  const std::vector<Case> cases = {
      {"token", [](VaultAtom& a, auto&, auto&) { a.token = "VX:12345679"; }, false},
      {"binding", [](VaultAtom& a, auto&, auto&) { a.location_binding[0] ^= 1; }, false},
      {"group", [](VaultAtom& a, auto&, auto&) { a.group = 2; }, false},
      {"document id", [](VaultAtom&, std::string& id, auto&) { id.back() ^= 1; }, false},
      {"digest", [](VaultAtom&, auto&, std::string& d) { d[3] ^= 1; }, false},
      {"ciphertext",
       [](VaultAtom& a, auto&, auto&) {
         // The flip is made on the decoded bytes and encoded again, so the text stays valid base64
         // and the refusal comes from the tag check, not from decoding.
         Bytes c = base64_decode(a.ciphertext).value();
         c[0] ^= 0x80;
         a.ciphertext = base64_encode(c);
       },
       false},
      {"atom_type", [](VaultAtom& a, auto&, auto&) { a.atom_type = "PERSON"; }, true},
      {"risk", [](VaultAtom& a, auto&, auto&) { a.risk = "low"; }, true},
  };
  for (const auto& c : cases) {
    VaultAtom edited = atom;
    std::string id = s.id, digest = s.digest;
    c.edit(edited, id, digest);
    const auto got = decrypt_atom(s.key, id, digest, edited);
    if (c.decrypts) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(text_of(*got), "값");
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), CoreError::tampered(std::string(kTampered))) << c.name;
    }
  }
  EXPECT_FALSE(decrypt_atom(random_bytes(32), s.id, s.digest, atom).ok());
}

TEST(VaultTest, DocumentsRoundTripAndRefuseChangedMediaType) {
  const Sealed s;
  const Bytes pdf = to_bytes("%PDF-1.7 rendition");
  const EncryptedDocument blob =
      encrypt_document(*as_key32(s.key), s.id, s.digest, kMediaTypePdf, pdf);
  EXPECT_EQ(blob.media_type, "application/pdf");
  const auto back = decrypt_document(s.key, s.id, s.digest, blob);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(Bytes(back->begin(), back->end()), pdf);

  // Only the media type differs from the blob that has just opened, so the failure shows that the
  // type is part of the associated data.
  EncryptedDocument moved = blob;
  moved.media_type = "application/octet-stream";
  EXPECT_EQ(decrypt_document(s.key, s.id, s.digest, moved).error(),
            CoreError::tampered(std::string(kTampered)));
  // A blob is not an atom: the label keeps the two kinds of associated data apart.
  EXPECT_FALSE(decrypt_document(s.key, "doc_other", s.digest, blob).ok());
}

TEST(VaultTest, DecodingAndShapeErrorsInOrder) {
  const Sealed s;
  const VaultAtom atom = encrypt_atom(s.key, s.id, s.digest, "VX:00000001", "T", 0, "r", "v", "b");
  const EncryptedDocument blob = encrypt_document(*as_key32(s.key), s.id, s.digest, "m", {});
  struct Case {
    std::string name;
    std::string nonce, ciphertext;
    // The same bad text goes through both decryption functions, whose base64 messages differ in
    // naming the vault or the document.
    CoreError atom_error, document_error;
  };
  // "AAAA" is valid base64 for three bytes, so it passes decoding and fails on the nonce length.
  // In "AAB=" three characters carry 18 bits for two bytes, and the two spare low bits of 'B'
  // (000001) are not zero; accepting it would give the same bytes a second spelling.
  const std::vector<Case> cases = {
      {"nonce without padding", "AAA", atom.ciphertext,
       CoreError::format("vault nonce base64 오류"),
       CoreError::format("document nonce base64 오류")},
      {"nonce of three bytes", "AAAA", atom.ciphertext, CoreError::crypto("nonce 길이 오류"),
       CoreError::crypto("nonce 길이 오류")},
      {"ciphertext with white space", atom.nonce,
       "AAAA AAA=", CoreError::format("vault ciphertext base64 오류"),
       CoreError::format("document ciphertext base64 오류")},
      {"ciphertext with set pad bits", atom.nonce,
       "AAB=", CoreError::format("vault ciphertext base64 오류"),
       CoreError::format("document ciphertext base64 오류")},
  };
  for (const auto& c : cases) {
    VaultAtom a = atom;
    a.nonce = c.nonce;
    a.ciphertext = c.ciphertext;
    EXPECT_EQ(decrypt_atom(s.key, s.id, s.digest, a).error(), c.atom_error) << c.name;
    EncryptedDocument d = blob;
    d.nonce = c.nonce;
    d.ciphertext = c.ciphertext;
    EXPECT_EQ(decrypt_document(s.key, s.id, s.digest, d).error(), c.document_error) << c.name;
  }
  // The key length is judged before the blob is looked at.
  EncryptedDocument broken = blob;
  broken.nonce = "!";
  // A 16-byte key meets a nonce that is not base64; getting the key error shows which check runs
  // first.
  EXPECT_EQ(decrypt_document(Bytes(16, 0), s.id, s.digest, broken).error(),
            CoreError::crypto("document encryption key must be 32 bytes"));

  // A value that is not UTF-8 is refused after authentication.
  const SecretKey gk = derive_group_key(s.key, s.id, 0);
  // Token, binding and group 0 must equal those of the atom copied below. Otherwise the tag check
  // would fail first and the UTF-8 check would not be reached.
  const std::string aad = s.id + "|VX:00000001|b|" + s.digest;
  const GcmSealed raw = aes_gcm_encrypt(gk, Bytes{0xff, 0xfe}, as_bytes(aad));
  VaultAtom bad = atom;
  bad.nonce = base64_encode(raw.nonce);
  bad.ciphertext = base64_encode(raw.ciphertext);
  EXPECT_EQ(decrypt_atom(s.key, s.id, s.digest, bad).error(),
            CoreError::format("vault 평문 UTF-8 오류"));
}

TEST(VaultTest, DocumentsOfEverySizeAroundTheInternalPieces) {
  const Sealed s;
  // 49152 bytes are a multiple of three and encode to exactly 65536 characters without padding.
  // With the 16-byte tag, a plaintext of piece - 16 fills one piece exactly, piece - 17 leaves it
  // a byte short, and piece - 1 puts the tag across the boundary.
  const std::size_t piece = 3 * 16 * 1024;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, piece - 17, piece - 16, piece - 1, piece,
                        piece + 1, 2 * piece + 5, std::size_t{200000}}) {
    const Bytes plain = random_bytes(n);
    const EncryptedDocument blob = encrypt_document(*as_key32(s.key), s.id, s.digest, "m", plain);
    // Decoding and encoding again must give the same text, which rules out padding or odd
    // spellings where two pieces join.
    EXPECT_EQ(blob.ciphertext, base64_encode(base64_decode(blob.ciphertext).value())) << n;
    ASSERT_EQ(base64_decode(blob.ciphertext)->size(), n + 16) << n;
    // The blob is an ordinary GCM sealing: the primitive opens it.
    const std::string aad = s.id + "|" + std::string(labels::kDocumentBlob) + "|" + s.digest + "|m";
    const auto raw = aes_gcm_decrypt(*as_key32(s.key), base64_decode(blob.nonce).value(),
                                     base64_decode(blob.ciphertext).value(), as_bytes(aad));
    ASSERT_TRUE(raw.ok()) << n;
    const auto back = decrypt_document(s.key, s.id, s.digest, blob);
    ASSERT_TRUE(back.ok()) << n << ": " << back.error();
    EXPECT_TRUE(std::equal(back->begin(), back->end(), plain.begin(), plain.end())) << n;
  }
  // Padding is refused anywhere but at the end, also where a piece of the text ends.
  const EncryptedDocument blob =
      encrypt_document(*as_key32(s.key), s.id, s.digest, "m", random_bytes(3 * piece));
  // The offsets pick the first group of the text, the last group of the first piece (characters
  // 65532 to 65535) and the first group of the second piece. A decoder working piece by piece
  // could mistake the middle one for the end of the text.
  for (std::size_t at : {std::size_t{0}, std::size_t{65536 - 4}, std::size_t{65536}}) {
    EncryptedDocument broken = blob;
    broken.ciphertext.replace(at + 2, 2, "==");
    EXPECT_EQ(decrypt_document(s.key, s.id, s.digest, broken).error(),
              CoreError::format("document ciphertext base64 오류"))
        << at;
  }
  // Invalid text is reported before a wrong nonce length or a short ciphertext.
  EncryptedDocument both = blob;
  both.nonce = "AAAA";
  both.ciphertext = "AA";
  EXPECT_EQ(decrypt_document(s.key, s.id, s.digest, both).error(),
            CoreError::format("document ciphertext base64 오류"));
  // Now the text decodes, to three bytes, which is too short for the tag; the nonce length is
  // still reported first. Once the nonce is restored below, the short ciphertext counts as
  // tampering.
  both.ciphertext = "AAAA";
  EXPECT_EQ(decrypt_document(s.key, s.id, s.digest, both).error(),
            CoreError::crypto("nonce 길이 오류"));
  both.nonce = blob.nonce;
  EXPECT_EQ(decrypt_document(s.key, s.id, s.digest, both).error(),
            CoreError::tampered(std::string(kTampered)));
}

class VaultFileTest : public ::testing::Test {
 protected:
  // The write fault outlives the test body, so it is cleared here too: a failed ASSERT returns
  // early and would otherwise leave it set for later tests.
  void TearDown() override { testing::set_write_fault(nullptr); }
  testing::TempDir dir_{"vx-vault"};
};

TEST_F(VaultFileTest, SaveLoadAndFailures) {
  const Sealed s;
  VaultFile v;
  v.document_id = s.id;
  v.sealed_document_digest = s.digest;
  v.created_at = "2024-01-01T00:00:00+00:00";
  v.digest_algorithm = "sha256";
  v.atoms.push_back(encrypt_atom(s.key, s.id, s.digest, "VX:00000001", "T", 0, "r", "v", "b"));
  const auto path = dir_ / "document.atoms";
  ASSERT_TRUE(save_vault(path, v).ok());
  // The sidecar must be readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto loaded = load_vault(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, v);
  // Saving what was loaded must reproduce the same JSON text, so a load and save cycle loses or
  // reorders nothing.
  ASSERT_TRUE(save_vault(path, *loaded).ok());
  EXPECT_EQ(read_file(path).value(), vault_to_pretty_json(v).value());

  // A failed save leaves the previous sidecar whole.
  testing::set_write_fault([](testing::WriteStep step, const std::filesystem::path&) {
    return step == testing::WriteStep::Write;
  });
  VaultFile changed = v;
  // Without its atom the vault differs from the saved one, so the load below would notice if the
  // failed save had replaced the file.
  changed.atoms.clear();
  const auto failed = save_vault(path, changed);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), CoreErrorKind::Io);
  testing::set_write_fault(nullptr);
  EXPECT_EQ(*load_vault(path), v);

  const auto missing = dir_ / "nope" / "document.atoms";
  EXPECT_EQ(load_vault(missing).error(),
            CoreError::format("의미 저장소(sidecar)를 찾을 수 없습니다: " + missing.string() +
                              " — sidecar 없이 복원은 불가능합니다(설계 §8.3)"));
  // A directory in place of the file is a Format error, as a missing file is, whereas a readable
  // "{}" without the expected fields is a Serialization error.
  EXPECT_EQ(load_vault(dir_.path()).error().kind(), CoreErrorKind::Format);
  ASSERT_TRUE(write_file_atomic(dir_ / "empty.atoms", "{}").ok());
  EXPECT_EQ(load_vault(dir_ / "empty.atoms").error().kind(), CoreErrorKind::Serialization);
}

}  // namespace
}  // namespace vantrope::core
