/*
 * Tests how a sealed package, a ZIP archive of a manifest, a cover document and an atoms sidecar,
 * is built, checked, opened and stored. Archives from build_package are taken apart by
 * parse_directory, which reads the raw bytes without help from open_package; broken or
 * contradictory ones are made with craft_zip and handed to open_package. Tables start from valid
 * records and alter them, and many expected errors are compared as full display texts. The file
 * tests add write_package and read_package in a temporary directory, with faults injected into
 * single write steps.
 */
#include "vantrope/seal-core/package.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/manifest_json.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/process.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/zip_craft.hpp"
#include "vantrope/testing/zip_opens.hpp"

namespace vantrope::core {
namespace {

// --- An independent reader of the ZIP format, for checking what libzip wrote; archives whose
// headers say what a test needs come from zip_craft.hpp.

using testing::craft_zip;
using testing::CraftEntry;
using testing::le;
using testing::raw_deflate;
using testing::stored;
using vantrope::testing::WriteStep;

// The parts of one central directory record that the tests look at, plus extra_length, which is
// needed to step to the next record. The upper 16 bits of external hold the Unix mode when the
// upper byte of version_made_by is 3.
struct CentralEntry {
  std::string name;
  std::uint16_t version_made_by = 0, flags = 0, method = 0, time = 0, date = 0;
  std::uint32_t crc = 0, compressed = 0, size = 0, external = 0, local_offset = 0;
  std::uint16_t extra_length = 0;
};

struct Directory {
  std::vector<CentralEntry> entries;
  std::uint16_t comment_length = 0;
};

// Walks from the end record to the directory and through its records. It needs an archive of at
// least 22 bytes with no comment and no ZIP64 fields. A wrong signature is noted as a failure but
// does not stop the walk.
Directory parse_directory(const Bytes& zip) {
  Directory dir;
  // The end record is 22 bytes long when its comment is empty, so counting back that far finds it
  // without a search.
  const std::size_t eocd = zip.size() - 22;
  EXPECT_EQ(le(zip, eocd, 4), 0x06054b50u) << "end record not at the end: a comment?";
  dir.comment_length = static_cast<std::uint16_t>(le(zip, eocd + 20, 2));
  const std::uint32_t count = le(zip, eocd + 10, 2);
  std::size_t at = le(zip, eocd + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
    CentralEntry e;
    e.version_made_by = static_cast<std::uint16_t>(le(zip, at + 4, 2));
    e.flags = static_cast<std::uint16_t>(le(zip, at + 8, 2));
    e.method = static_cast<std::uint16_t>(le(zip, at + 10, 2));
    e.time = static_cast<std::uint16_t>(le(zip, at + 12, 2));
    e.date = static_cast<std::uint16_t>(le(zip, at + 14, 2));
    e.crc = le(zip, at + 16, 4);
    e.compressed = le(zip, at + 20, 4);
    e.size = le(zip, at + 24, 4);
    const std::uint32_t name_length = le(zip, at + 28, 2);
    e.extra_length = static_cast<std::uint16_t>(le(zip, at + 30, 2));
    const std::uint32_t comment_length = le(zip, at + 32, 2);
    e.external = le(zip, at + 38, 4);
    e.local_offset = le(zip, at + 42, 4);
    e.name.assign(zip.begin() + static_cast<std::ptrdiff_t>(at + 46),
                  zip.begin() + static_cast<std::ptrdiff_t>(at + 46 + name_length));
    // Name, extra field and comment follow the 46 fixed bytes. With the 13 bytes of manifest.json
    // and nothing else, the next record starts 59 bytes on.
    at += 46 + name_length + e.extra_length + comment_length;
    dir.entries.push_back(e);
  }
  return dir;
}

// Valid as it stands, and tests edit their own copy. original_extension and sealed_entry belong
// together: a change of kind in one needs the same change in the other.
PackageManifest valid_manifest() {
  PackageManifest m;
  m.document_id = "doc_a1b2c3d4e5f6a7b8";
  m.label = "계약서 \"초안\"\t\\";
  m.original_file_name = "계약서.docx";
  m.original_extension = "docx";
  m.sealed_entry = "document.sealed.docx";
  m.policy_server_url = "http://127.0.0.2:48780";
  m.created_at = "2024-05-01T09:30:00+00:00";
  m.seal_mode = "full-document";
  m.sealed_document_digest = std::string(64, 'c');
  return m;
}

// Dereferences the result without a check, so m must be a record that serialises. The length is
// also the size expected of the manifest entry.
Bytes manifest_bytes(const PackageManifest& m) { return to_bytes(*manifest_to_pretty_json(m)); }

TEST(PackageTest, LayoutReadBackIndependently) {
  const PackageManifest m = valid_manifest();
  const Bytes sealed = to_bytes("PK fake docx cover");
  const Bytes atoms(100000, 'A');  // compressible, like base64 text
  const auto zip = build_package(m, sealed, atoms);
  ASSERT_TRUE(zip.ok()) << zip.error();

  const Directory dir = parse_directory(*zip);
  EXPECT_EQ(dir.comment_length, 0);
  ASSERT_EQ(dir.entries.size(), 3u);
  const std::vector<std::string> names = {"manifest.json", "document.sealed.docx",
                                          "document.atoms"};
  const std::vector<std::size_t> sizes = {manifest_bytes(m).size(), sealed.size(), atoms.size()};
  for (std::size_t i = 0; i < 3; ++i) {
    const CentralEntry& e = dir.entries[i];
    EXPECT_EQ(e.name, names[i]);
    EXPECT_EQ(e.method, 8) << e.name;
    // 0x0021 is day 1, month 1 (0x20 shifted right by 5) and year 0 counted from 1980. A fixed
    // stamp keeps the archive the same for the same input, which the later comparison of a written
    // file with build_package relies on.
    EXPECT_EQ(e.date, 0x0021) << e.name;
    EXPECT_EQ(e.time, 0x0000) << e.name;
    EXPECT_EQ(e.version_made_by >> 8, 3) << "external attributes are not Unix: " << e.name;
    // A regular file that only its owner may read and write.
    EXPECT_EQ(e.external >> 16, 0100600u) << e.name;
    EXPECT_EQ(e.flags & 0x1, 0) << "encrypted: " << e.name;
    EXPECT_EQ(e.size, sizes[i]) << e.name;
    EXPECT_NE(e.size, 0xffffffffu) << "ZIP64: " << e.name;
    // The local header agrees on method and time.
    EXPECT_EQ(le(*zip, e.local_offset, 4), 0x04034b50u);
    // A local header has no version-made-by field, so method and date stand two bytes earlier than
    // in the directory: at 8 and 12 instead of 10 and 14.
    EXPECT_EQ(le(*zip, e.local_offset + 8, 2), 8u);
    EXPECT_EQ(le(*zip, e.local_offset + 12, 2), 0x0021u);
  }
  // 100000 equal letters have to shrink below 2000 bytes, which shows that the entry is really
  // compressed and not only marked so.
  EXPECT_LT(dir.entries[2].compressed, atoms.size() / 50);

  const auto opened = open_package(*zip);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->manifest, m);
  EXPECT_EQ(opened->sealed_document, sealed);
  EXPECT_EQ(opened->atoms, atoms);
}

TEST(PackageTest, ManifestValidation) {
  struct Case {
    std::string name;
    // Gets a fresh valid manifest each time, so one case cannot affect the next.
    std::function<void(PackageManifest&)> edit;
    std::string_view error;  // empty: valid
  };
  constexpr std::string_view kVersion = "형식 오류: 지원하지 않는 .vxseal 패키지 버전입니다";
  constexpr std::string_view kInvalid = "형식 오류: .vxseal manifest가 유효하지 않습니다";
  // The schema is judged first: an emptied record with schema 2 gives the version error, not the
  // general one. The extension is compared without regard to case, but the entry name has to be in
  // lower case: DOCX with document.sealed.docx is valid, PDF with document.sealed.PDF is not. A
  // document id made only of white space counts as empty, Unicode spaces included.
  const std::vector<Case> cases = {
      {"valid", [](PackageManifest&) {}, ""},
      {"schema 2 with everything wrong",
       [](PackageManifest& m) {
         // The reset comes first, as it would put schema back to its default.
         m = PackageManifest{};
         m.schema = 2;
         m.vault_entry = "x";
       },
       kVersion},
      {"schema 0", [](PackageManifest& m) { m.schema = 0; }, kVersion},
      {"document id of spaces", [](PackageManifest& m) { m.document_id = "   "; }, kInvalid},
      {"document id of ideographic space",
       [](PackageManifest& m) { m.document_id = "\u3000\u00a0"; }, kInvalid},
      {"url empty", [](PackageManifest& m) { m.policy_server_url = "\t\n"; }, kInvalid},
      {"capital extension", [](PackageManifest& m) { m.original_extension = "DOCX"; }, ""},
      {"capitals kept in entry",
       [](PackageManifest& m) {
         m.original_extension = "PDF";
         m.sealed_entry = "document.sealed.PDF";
       },
       kInvalid},
      {"capital pdf",
       [](PackageManifest& m) {
         m.original_extension = "PDF";
         m.sealed_entry = "document.sealed.pdf";
       },
       ""},
      {"unknown kind doc",
       [](PackageManifest& m) {
         m.original_extension = "doc";
         m.sealed_entry = "document.sealed.doc";
       },
       kInvalid},
      {"entry mismatching kind", [](PackageManifest& m) { m.sealed_entry = "document.sealed.pdf"; },
       kInvalid},
      {"entry with dots", [](PackageManifest& m) { m.sealed_entry = "document..sealed.docx"; },
       kInvalid},
      {"entry with slash", [](PackageManifest& m) { m.sealed_entry = "a/document.sealed.docx"; },
       kInvalid},
      {"entry with backslash",
       [](PackageManifest& m) { m.sealed_entry = "a\\document.sealed.docx"; }, kInvalid},
      {"entry manifest", [](PackageManifest& m) { m.sealed_entry = "manifest.json"; }, kInvalid},
      {"entry empty", [](PackageManifest& m) { m.sealed_entry = ""; }, kInvalid},
      {"vault entry other", [](PackageManifest& m) { m.vault_entry = "document.atom"; }, kInvalid},
      {"entry equals vault", [](PackageManifest& m) { m.sealed_entry = "document.atoms"; },
       kInvalid},
  };
  // Kinds that must be accepted, each with the entry name derived from it; doc is not among them
  // and is refused above.
  for (const char* kind : {"pdf", "xls", "csv", "ppt", "hwp", "docx", "xlsx", "pptx", "hwpx"}) {
    PackageManifest m = valid_manifest();
    m.original_extension = kind;
    m.sealed_entry = sealed_entry_name(kind);
    EXPECT_TRUE(validate_manifest(m).ok()) << kind;
  }
  for (const auto& c : cases) {
    PackageManifest m = valid_manifest();
    c.edit(m);
    const auto got = validate_manifest(m);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error();
    } else {
      // Stops at a manifest wrongly accepted, since the next lines read the error.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
      // Building checks the manifest first.
      EXPECT_EQ(build_package(m, Bytes{1}, Bytes{1}).error().display(), c.error) << c.name;
    }
  }
}

TEST(PackageTest, EmptyPartsAndMissingEntries) {
  const PackageManifest m = valid_manifest();
  // Building and opening share this text, so an empty part is refused in the same words on both
  // sides.
  const std::string empty = "형식 오류: .vxseal 구성 요소가 비어 있습니다";
  EXPECT_EQ(build_package(m, {}, Bytes{1}).error().display(), empty);
  EXPECT_EQ(build_package(m, Bytes{1}, {}).error().display(), empty);

  const Bytes man = manifest_bytes(m);
  struct Case {
    std::string name;
    std::vector<CraftEntry> entries;
    // A function and not an expected text, as the cases look at different things: an error kind, a
    // whole message or the opened content.
    std::function<void(const CoreResult<SealedPackage>&)> check;
  };
  // A missing entry is a Zip error, while an empty one is a format error, as the prefix in empty
  // tells. The order of entries, an extra one and storing without compression do not matter. The
  // text [] is valid JSON but too short an array for a manifest, so it fails as Serialization.
  const std::vector<Case> cases = {
      {"no atoms",
       {stored("manifest.json", man), stored("document.sealed.docx", Bytes{1})},
       [](const auto& r) { EXPECT_EQ(r.error().kind(), CoreErrorKind::Zip); }},
      {"empty atoms",
       {stored("manifest.json", man), stored("document.sealed.docx", Bytes{1}),
        stored("document.atoms", {})},
       [&](const auto& r) { EXPECT_EQ(r.error().display(), empty); }},
      {"empty sealed",
       {stored("manifest.json", man), stored("document.sealed.docx", {}),
        stored("document.atoms", Bytes{1})},
       [&](const auto& r) { EXPECT_EQ(r.error().display(), empty); }},
      {"stored entries and a fourth entry, in another order",
       {stored("extra.txt", to_bytes("x")), stored("document.atoms", to_bytes("{}")),
        stored("document.sealed.docx", to_bytes("s")), stored("manifest.json", man)},
       [](const auto& r) {
         ASSERT_TRUE(r.ok()) << r.error();
         EXPECT_EQ(r->atoms, to_bytes("{}"));
       }},
      {"manifest not a record",
       {stored("manifest.json", to_bytes("[]")), stored("document.sealed.docx", Bytes{1}),
        stored("document.atoms", Bytes{1})},
       [](const auto& r) { EXPECT_EQ(r.error().kind(), CoreErrorKind::Serialization); }},
      {"bad checksum",
       {stored("manifest.json", man),
        [] {
          // The bytes are intact and only the recorded checksum differs in one bit. The mismatch
          // is reported as Io, unlike a missing entry, which is Zip.
          CraftEntry e = stored("document.sealed.docx", to_bytes("sealed"));
          e.crc ^= 1;
          return e;
        }(),
        stored("document.atoms", Bytes{1})},
       [](const auto& r) { EXPECT_EQ(r.error().kind(), CoreErrorKind::Io); }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas, so this trace is what puts the case name into their failure
    // messages. A fatal check there leaves only the lambda, and the loop goes on.
    SCOPED_TRACE(c.name);
    c.check(open_package(craft_zip(c.entries)));
  }
  // These 32 bytes are more than the 22 of an end record, so the input is long enough to hold one;
  // the empty input below is not.
  EXPECT_EQ(open_package(to_bytes("not a zip at all, not even close")).error().kind(),
            CoreErrorKind::Zip);
  EXPECT_EQ(open_package({}).error().kind(), CoreErrorKind::Zip);
}

// Archives that two readers would read as two packages: each is refused before any entry is
// used, whichever copy or header a reader would go by.
TEST(PackageTest, ArchivesThatReadersCouldReadApartAreRefused) {
  const PackageManifest m = valid_manifest();
  PackageManifest relabelled = m;
  // Still a valid manifest, so a refusal below comes from the clash of entries and not from the
  // record itself.
  relabelled.label = "forged";
  const CraftEntry man = stored("manifest.json", manifest_bytes(m));
  const CraftEntry forged = stored("manifest.json", manifest_bytes(relabelled));
  const CraftEntry sealed = stored("document.sealed.docx", to_bytes("the cover"));
  const CraftEntry atoms = stored("document.atoms", to_bytes("{\"atoms\":[]}"));
  // e is a copy, so the entries shared by the cases stay as they are; the two helpers below work
  // the same way.
  const auto with = [](CraftEntry e, const std::function<void(CraftEntry&)>& edit) {
    edit(e);
    return e;
  };
  // The entry's local header and data go into the archive but the directory does not list it: a
  // reader scanning from the front would meet it, one going by the directory would not.
  const auto unlisted = [](CraftEntry e) {
    e.unlisted = true;
    return e;
  };
  const auto renamed = [](CraftEntry e, std::string name) {
    e.name = std::move(name);
    return e;
  };
  const std::string disagrees =
      "ZIP 오류: the local header of document.atoms disagrees with the "
      "directory on ";
  const std::string leads_out =
      "ZIP 오류: an entry name is absolute or climbs out of the archive: ";
  struct Case {
    std::string name;
    std::vector<CraftEntry> entries;
    std::string error;  // empty: opens
  };
  // Names are followed step by step: a/../x goes down one level and back to 0 and opens, while
  // a/../../x ends one level above the root and is refused, although the package does not need
  // that entry. The atoms hold 12 bytes, so a local size of 4 contradicts the directory. The
  // hidden manifest is written first and therefore stands at offset 0. Second copies are refused
  // whether they come before or after the listed original.
  const std::vector<Case> cases = {
      {"the three entries", {man, sealed, atoms}, ""},
      {"relabelled manifest placed first",
       {forged, man, sealed, atoms},
       "ZIP 오류: two entries are named manifest.json"},
      {"second sidecar",
       {man, sealed, atoms, renamed(stored("x", to_bytes("{}")), "document.atoms")},
       "ZIP 오류: two entries are named document.atoms"},
      {"foreign cover placed first",
       {man, renamed(stored("x", to_bytes("foreign")), "document.sealed.docx"), sealed, atoms},
       "ZIP 오류: two entries are named document.sealed.docx"},
      {"names differing only in case",
       {man, sealed, atoms, renamed(forged, "Manifest.JSON")},
       "ZIP 오류: entry names differ only in letter case: manifest.json, Manifest.JSON"},
      {"local header with another name",
       {man, sealed, with(atoms, [](CraftEntry& e) { e.local_name = "document.atomz"; })},
       disagrees + "the name document.atomz"},
      {"local header with another CRC",
       {man, sealed, with(atoms, [](CraftEntry& e) { e.local_crc = e.crc ^ 1; })},
       disagrees + "the CRC"},
      {"local header with another size",
       {man, sealed, with(atoms, [](CraftEntry& e) { e.local_size = 4; })},
       disagrees + "the sizes"},
      {"local header with another method",
       {man, sealed, with(atoms, [](CraftEntry& e) { e.local_method = 8; })},
       disagrees + "the method"},
      {"absolute name",
       {man, sealed, atoms, renamed(stored("x", to_bytes("x")), "/etc/profile.d/x.sh")},
       leads_out + "/etc/profile.d/x.sh"},
      {"climbing name after the listed entries",
       {man, sealed, atoms, renamed(stored("x", to_bytes("x")), "a/../../x")},
       leads_out + "a/../../x"},
      {"climbing name first, Windows separators",
       {renamed(stored("x", to_bytes("x")), "..\\x"), man, sealed, atoms},
       leads_out + "..\\x"},
      {"a folder and back stays inside", {man, sealed, atoms, stored("a/../x", to_bytes("x"))}, ""},
      {"hidden local entry before the listed one",
       {unlisted(forged), man, sealed, atoms},
       "ZIP 오류: bytes that no listed entry holds stand at offset 0, before the central "
       "directory"},
  };
  for (const auto& c : cases) {
    const auto got = open_package(craft_zip(c.entries));
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // The whole text is compared, so a refusal for some other reason does not pass.
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
  }

  // A hidden entry between the listed ones is found at its own offset.
  const Bytes between = craft_zip({man, sealed, unlisted(forged), atoms});
  // Holds just the entries that precede the hidden one in between, so its directory begins at the
  // offset where the hidden entry begins there.
  const Bytes front = craft_zip({man, sealed});
  // Six bytes back from the end of the 22-byte end record is its field at offset 16, the same one
  // parse_directory reads.
  const std::uint32_t hidden_at = le(front, front.size() - 6, 4);  // its directory's offset
  EXPECT_EQ(open_package(between).error().display(),
            "ZIP 오류: bytes that no listed entry holds stand at offset " +
                std::to_string(hidden_at) + ", before the central directory");
}

// What the writer makes opens, and bytes after the end record are left alone as before.
TEST(PackageTest, WrittenPackagesOpenWithBytesAppended) {
  const PackageManifest m = valid_manifest();
  const Bytes atoms(5000, 'a');
  Bytes zip = build_package(m, to_bytes("cover"), atoms).value();
  ASSERT_TRUE(open_package(zip).ok());
  // The tail has the letters PK but no complete record signature, so the real end record is still
  // the last one. Stray bytes before the directory are refused in the test above; these come after
  // it.
  zip.insert(zip.end(), {'\n', 'P', 'K', 0, 0, 'x'});
  const auto opened = open_package(zip);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->manifest, m);
  EXPECT_EQ(opened->atoms, atoms);
}

TEST(PackageTest, SizeLimitsAreJudgedBeforeDecompressing) {
  const PackageManifest m = valid_manifest();
  // A manifest padded with trailing spaces to an exact size still reads.
  const auto manifest_of_size = [&](std::size_t n) {
    Bytes b = manifest_bytes(m);
    // n must not be below the length of the JSON, or resize would cut the record off.
    b.resize(n, ' ');
    return b;
  };
  const auto package_with = [&](CraftEntry manifest, CraftEntry sealed, CraftEntry atoms) {
    return open_package(craft_zip({std::move(manifest), std::move(sealed), std::move(atoms)}));
  };
  const CraftEntry sealed = stored("document.sealed.docx", to_bytes("s"));
  const CraftEntry atoms = stored("document.atoms", to_bytes("a"));

  // 262144 bytes, 256 KiB, is the last size accepted; one byte more is refused, and the message
  // names the entry.
  EXPECT_TRUE(package_with(stored("manifest.json", manifest_of_size(262144)), sealed, atoms).ok());
  EXPECT_EQ(package_with(stored("manifest.json", manifest_of_size(262145)), sealed, atoms)
                .error()
                .display(),
            "형식 오류: .vxseal 항목이 너무 큽니다: manifest.json");

  // Deflate entries whose headers claim more than their few compressed bytes hold: a refusal
  // by size proves nothing was decompressed; at the limit the reader goes on and finds the
  // data short.
  const auto claiming = [](std::string name, std::uint32_t size) {
    // 8 marks deflate, and size is the claimed length, which the four letters of the data never
    // reach.
    CraftEntry e{std::move(name), raw_deflate(to_bytes("tiny")), 8, size, 0};
    return e;
  };
  const CraftEntry man = stored("manifest.json", manifest_bytes(m));
  EXPECT_EQ(
      package_with(man, claiming("document.sealed.docx", 1073741825u), atoms).error().display(),
      "형식 오류: .vxseal 항목이 너무 큽니다: document.sealed.docx");
  EXPECT_EQ(package_with(man, sealed, claiming("document.atoms", 1073741825u)).error().display(),
            "형식 오류: .vxseal 항목이 너무 큽니다: document.atoms");
  // 1073741824 is 1 GiB, and the 1073741825 refused above is one byte over it.
  EXPECT_EQ(package_with(man, claiming("document.sealed.docx", 1073741824u), atoms).error().kind(),
            CoreErrorKind::Io);
  EXPECT_EQ(package_with(man, sealed, claiming("document.atoms", 1073741824u)).error().kind(),
            CoreErrorKind::Io);

  // The limit argument itself: equal passes, one more is refused.
  const Bytes zip = craft_zip({stored("x.bin", Bytes(1000, 7))});
  // The reader is opened directly so that the test can pass a small limit of its own to
  // read_package_entry.
  const auto reader = ZipReader::open(zip);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(read_package_entry(*reader, "x.bin", 1000)->size(), 1000u);
  EXPECT_EQ(read_package_entry(*reader, "x.bin", 999).error().display(),
            "형식 오류: .vxseal 항목이 너무 큽니다: x.bin");
  // Names are matched with their case: X.bin is a missing entry here, and the size limit does not
  // come into it.
  EXPECT_EQ(read_package_entry(*reader, "X.bin", 1000).error().kind(), CoreErrorKind::Zip);
}

// gtest makes a new fixture object for each test, so each has its own dir_; the file count in the
// last test depends on that.
class PackageFileTest : public ::testing::Test {
 protected:
  vantrope::testing::TempDir dir_{"vx-package"};
};

TEST_F(PackageFileTest, WriteAndReadFiles) {
  // The Korean file name takes writing and reading through a path outside ASCII.
  const auto path = dir_ / "계약서.vxseal";
  const PackageManifest m = valid_manifest();
  ASSERT_TRUE(write_package(path, m, to_bytes("sealed"), to_bytes("atoms")).ok());
  const auto back = read_package(path);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->manifest, m);

  // A failed build leaves an existing file alone and creates none.
  const std::string before = read_file(path).value();
  // The document is empty, so the build fails, and the bytes already at the path must be found
  // unchanged.
  EXPECT_FALSE(write_package(path, m, {}, to_bytes("atoms")).ok());
  EXPECT_EQ(read_file(path).value(), before);
  EXPECT_FALSE(write_package(dir_ / "new.vxseal", m, {}, to_bytes("atoms")).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new.vxseal"));

  // A file that cannot be read gives Io, in contrast to Zip for bytes that are no archive.
  EXPECT_EQ(read_package(dir_ / "missing.vxseal").error().kind(), CoreErrorKind::Io);
}

// Entries of several compression blocks each, as a whole-document seal writes them: the file
// is the archive that build_package returns, and other readers read it whole.
TEST_F(PackageFileTest, LargePackagesReadEverywhere) {
  const PackageManifest m = valid_manifest();
  // 2621457 bytes, 2.5 MiB and 17, so the length is no round multiple of a block size; random data
  // also leaves deflate nothing to shrink.
  const Bytes sealed = random_bytes((std::size_t{5} << 20) / 2 + 17);
  // 3 MiB become 4194304 base64 characters, and the loop then adds repetitive tokens up to 7 MiB.
  // The entry so has one part that compresses poorly and one that compresses well.
  std::string atoms = "{\n  \"ciphertext\": \"" + base64_encode(random_bytes(std::size_t{3} << 20));
  for (int i = 0; atoms.size() < (std::size_t{7} << 20); ++i)
    atoms += "token " + std::to_string(i % 977);
  atoms += "\"\n}";
  const auto path = dir_ / "large.vxseal";
  ASSERT_TRUE(write_package(path, m, sealed, as_bytes(atoms)).ok());
  const std::string file = read_file(path).value();
  const auto built = build_package(m, sealed, as_bytes(atoms));
  ASSERT_TRUE(built.ok()) << built.error();
  // Equal bytes mean that writing to a file adds and reorders nothing, and that two builds from
  // the same input agree.
  EXPECT_EQ(to_bytes(file), *built);
  const auto back = open_package(as_bytes(file));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->manifest, m);
  EXPECT_EQ(back->sealed_document, sealed);
  EXPECT_EQ(as_text(back->atoms), atoms);
  const Directory dir = parse_directory(*built);
  ASSERT_EQ(dir.entries.size(), 3u);
  // Base64 carries 6 bits in each 8-bit character, so even the random part can shrink to about
  // three quarters; a bound of 90 percent leaves ample room.
  EXPECT_LT(dir.entries[2].compressed, atoms.size() * 9 / 10);

  // A write that fails at any step leaves the earlier file and nothing else.
  for (const auto step : {WriteStep::Open, WriteStep::Write, WriteStep::Flush}) {
    // The hook answers true for the chosen step alone, so each round fails at a different point of
    // the same write.
    vantrope::testing::set_write_fault(
        [step](WriteStep s, const std::filesystem::path&) { return s == step; });
    // One more space makes the new content differ, so a replaced file could not pass for the old
    // one.
    const auto failed = write_package(path, m, sealed, as_bytes(atoms + " "));
    // Removed before the first check, because a failed ASSERT leaves the test and would keep the
    // fault set for later writes.
    vantrope::testing::set_write_fault(nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), CoreErrorKind::Io);
    EXPECT_EQ(read_file(path).value(), file);
    // The earlier package is the one file expected in the directory; a temporary file left behind
    // would make the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
  }

  // The condition uses the attribute names of Python's zipfile. flag_bits == 0 asks for more than
  // the encryption bit tested earlier: no flag at all may be set.
  const std::string listed = vantrope::testing::expect_other_readers_open(
      path, "i.create_system == 3 and i.external_attr >> 16 == 0o100600 and i.flag_bits == 0");
  // One line for each entry, in the order written, with its uncompressed size.
  EXPECT_EQ(listed, "manifest.json " + std::to_string(manifest_bytes(m).size()) +
                        "\ndocument.sealed.docx " + std::to_string(sealed.size()) +
                        "\ndocument.atoms " + std::to_string(atoms.size()) + "\n");
}

}  // namespace
}  // namespace vantrope::core
