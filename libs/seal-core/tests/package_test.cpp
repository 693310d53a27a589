#include "vantrope/seal-core/package.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/manifest_json.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::core {
namespace {

// --- An independent reader and writer of the ZIP format, for checking what libzip wrote and
// for crafting archives whose headers say what a test needs.

std::uint32_t le(const Bytes& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

void put(Bytes& b, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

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

Directory parse_directory(const Bytes& zip) {
  Directory dir;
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
    at += 46 + name_length + e.extra_length + comment_length;
    dir.entries.push_back(e);
  }
  return dir;
}

Bytes raw_deflate(const Bytes& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct CraftEntry {
  std::string name;
  Bytes data;  // as stored: already compressed when method is 8
  std::uint16_t method = 0;
  std::optional<std::uint32_t> claimed_size;  // the recorded uncompressed size
  std::uint32_t crc = 0;
};

// A consistent archive: local headers and the central directory agree.
Bytes craft_zip(const std::vector<CraftEntry>& entries) {
  Bytes out, central;
  for (const CraftEntry& e : entries) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t size = e.claimed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    auto header = [&](Bytes& b, bool local) {
      put(b, local ? 0x04034b50 : 0x02014b50, 4);
      if (!local) put(b, 0x0314, 2);
      put(b, 20, 2);
      put(b, 0, 2);
      put(b, e.method, 2);
      put(b, 0, 2);
      put(b, 0x21, 2);
      put(b, e.crc, 4);
      put(b, static_cast<std::uint32_t>(e.data.size()), 4);
      put(b, size, 4);
      put(b, static_cast<std::uint32_t>(e.name.size()), 2);
      put(b, 0, 2);
      if (!local) {
        put(b, 0, 2);
        put(b, 0, 2);
        put(b, 0, 2);
        put(b, 0100600u << 16, 4);
        put(b, offset, 4);
      }
      b.insert(b.end(), e.name.begin(), e.name.end());
    };
    header(out, true);
    out.insert(out.end(), e.data.begin(), e.data.end());
    header(central, false);
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, static_cast<std::uint32_t>(central.size()), 4);
  put(out, cd_offset, 4);
  put(out, 0, 2);
  return out;
}

std::uint32_t crc_of(const Bytes& b) {
  return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

CraftEntry stored(std::string name, Bytes data) {
  CraftEntry e{std::move(name), std::move(data)};
  e.crc = crc_of(e.data);
  return e;
}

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
    EXPECT_EQ(e.date, 0x0021) << e.name;
    EXPECT_EQ(e.time, 0x0000) << e.name;
    EXPECT_EQ(e.version_made_by >> 8, 3) << "external attributes are not Unix: " << e.name;
    EXPECT_EQ(e.external >> 16, 0100600u) << e.name;
    EXPECT_EQ(e.flags & 0x1, 0) << "encrypted: " << e.name;
    EXPECT_EQ(e.size, sizes[i]) << e.name;
    EXPECT_NE(e.size, 0xffffffffu) << "ZIP64: " << e.name;
    // The local header agrees on method and time.
    EXPECT_EQ(le(*zip, e.local_offset, 4), 0x04034b50u);
    EXPECT_EQ(le(*zip, e.local_offset + 8, 2), 8u);
    EXPECT_EQ(le(*zip, e.local_offset + 12, 2), 0x0021u);
  }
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
    std::function<void(PackageManifest&)> edit;
    std::string_view error;  // empty: valid
  };
  constexpr std::string_view kVersion = "형식 오류: 지원하지 않는 .vxseal 패키지 버전입니다";
  constexpr std::string_view kInvalid = "형식 오류: .vxseal manifest가 유효하지 않습니다";
  const std::vector<Case> cases = {
      {"valid", [](PackageManifest&) {}, ""},
      {"schema 2 with everything wrong",
       [](PackageManifest& m) {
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
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
      // Building checks the manifest first.
      EXPECT_EQ(build_package(m, Bytes{1}, Bytes{1}).error().display(), c.error) << c.name;
    }
  }
}

TEST(PackageTest, EmptyPartsAndMissingEntries) {
  const PackageManifest m = valid_manifest();
  const std::string empty = "형식 오류: .vxseal 구성 요소가 비어 있습니다";
  EXPECT_EQ(build_package(m, {}, Bytes{1}).error().display(), empty);
  EXPECT_EQ(build_package(m, Bytes{1}, {}).error().display(), empty);

  const Bytes man = manifest_bytes(m);
  struct Case {
    std::string name;
    std::vector<CraftEntry> entries;
    std::function<void(const CoreResult<SealedPackage>&)> check;
  };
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
          CraftEntry e = stored("document.sealed.docx", to_bytes("sealed"));
          e.crc ^= 1;
          return e;
        }(),
        stored("document.atoms", Bytes{1})},
       [](const auto& r) { EXPECT_EQ(r.error().kind(), CoreErrorKind::Io); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(open_package(craft_zip(c.entries)));
  }
  EXPECT_EQ(open_package(to_bytes("not a zip at all, not even close")).error().kind(),
            CoreErrorKind::Zip);
  EXPECT_EQ(open_package({}).error().kind(), CoreErrorKind::Zip);
}

TEST(PackageTest, SizeLimitsAreJudgedBeforeDecompressing) {
  const PackageManifest m = valid_manifest();
  // A manifest padded with trailing spaces to an exact size still reads.
  const auto manifest_of_size = [&](std::size_t n) {
    Bytes b = manifest_bytes(m);
    b.resize(n, ' ');
    return b;
  };
  const auto package_with = [&](CraftEntry manifest, CraftEntry sealed, CraftEntry atoms) {
    return open_package(craft_zip({std::move(manifest), std::move(sealed), std::move(atoms)}));
  };
  const CraftEntry sealed = stored("document.sealed.docx", to_bytes("s"));
  const CraftEntry atoms = stored("document.atoms", to_bytes("a"));

  EXPECT_TRUE(package_with(stored("manifest.json", manifest_of_size(262144)), sealed, atoms).ok());
  EXPECT_EQ(package_with(stored("manifest.json", manifest_of_size(262145)), sealed, atoms)
                .error()
                .display(),
            "형식 오류: .vxseal 항목이 너무 큽니다: manifest.json");

  // Deflate entries whose headers claim more than their few compressed bytes hold: a refusal
  // by size proves nothing was decompressed; at the limit the reader goes on and finds the
  // data short.
  const auto claiming = [](std::string name, std::uint32_t size) {
    CraftEntry e{std::move(name), raw_deflate(to_bytes("tiny")), 8, size, 0};
    return e;
  };
  const CraftEntry man = stored("manifest.json", manifest_bytes(m));
  EXPECT_EQ(
      package_with(man, claiming("document.sealed.docx", 1073741825u), atoms).error().display(),
      "형식 오류: .vxseal 항목이 너무 큽니다: document.sealed.docx");
  EXPECT_EQ(package_with(man, sealed, claiming("document.atoms", 1073741825u)).error().display(),
            "형식 오류: .vxseal 항목이 너무 큽니다: document.atoms");
  EXPECT_EQ(package_with(man, claiming("document.sealed.docx", 1073741824u), atoms).error().kind(),
            CoreErrorKind::Io);
  EXPECT_EQ(package_with(man, sealed, claiming("document.atoms", 1073741824u)).error().kind(),
            CoreErrorKind::Io);

  // The limit argument itself: equal passes, one more is refused.
  const Bytes zip = craft_zip({stored("x.bin", Bytes(1000, 7))});
  const auto reader = ZipReader::open(zip);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(read_package_entry(*reader, "x.bin", 1000)->size(), 1000u);
  EXPECT_EQ(read_package_entry(*reader, "x.bin", 999).error().display(),
            "형식 오류: .vxseal 항목이 너무 큽니다: x.bin");
  EXPECT_EQ(read_package_entry(*reader, "X.bin", 1000).error().kind(), CoreErrorKind::Zip);
}

class PackageFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"vx-package"};
};

TEST_F(PackageFileTest, WriteAndReadFiles) {
  const auto path = dir_ / "계약서.vxseal";
  const PackageManifest m = valid_manifest();
  ASSERT_TRUE(write_package(path, m, to_bytes("sealed"), to_bytes("atoms")).ok());
  const auto back = read_package(path);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->manifest, m);

  // A failed build leaves an existing file alone and creates none.
  const std::string before = read_file(path).value();
  EXPECT_FALSE(write_package(path, m, {}, to_bytes("atoms")).ok());
  EXPECT_EQ(read_file(path).value(), before);
  EXPECT_FALSE(write_package(dir_ / "new.vxseal", m, {}, to_bytes("atoms")).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new.vxseal"));

  EXPECT_EQ(read_package(dir_ / "missing.vxseal").error().kind(), CoreErrorKind::Io);
}

}  // namespace
}  // namespace vantrope::core
