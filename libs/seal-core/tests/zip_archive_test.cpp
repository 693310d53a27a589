/*
 * Checks that ZIP archives are written, copied and read back correctly, and that malformed ones
 * are refused with a definite error. ZipWriter collects entries until finish returns the archive
 * bytes, and ZipReader opens such bytes and finds entries by index or name. Archives come from
 * three sources: our own writer, Python's zipfile run as a separate program, and a crafting helper
 * that can list entries at false offsets. Most refusals are matched against the full message, so
 * rewording an error breaks these tests.
 */
#include "vantrope/seal-core/zip_archive.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/manifest_json.hpp"
#include "vantrope/seal-core/package.hpp"
#include "vantrope/testing/process.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/zip_craft.hpp"
#include "vantrope/testing/zip_opens.hpp"

namespace vantrope::core {
namespace {

TEST(ZipArchiveTest, RawCopiesKeepTheStoredBytes) {
  // Level 1 over varied text: a recompression at the default level would differ in size.
  std::string words;
  // Numbers that vary but repeat their digits compress well, yet leave room for compression levels
  // to give different sizes.
  for (int i = 0; i < 4000; ++i) words += std::to_string(i * 7919 % 1000) + (i % 7 ? " " : "\n");
  const Bytes text = to_bytes(words);
  ZipEntryOptions fast;
  fast.level = 1;
  const Bytes noise = random_bytes(5000);
  ZipEntryOptions stored;
  stored.method = kZipStore;
  auto source = ZipWriter::create();
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(source->add("word/document.xml", text, fast).ok());
  ASSERT_TRUE(source->add("media/image1.png", Bytes(noise), stored).ok());
  const Bytes original = source->finish().value();

  const ZipReader from = ZipReader::open(original).value();
  {
    // This is a control: if the default level happened to give the same size as level 1, the size
    // comparisons further down could not tell a raw copy from a recompression.
    auto again = ZipWriter::create();
    ASSERT_TRUE(again->add("x", text, ZipEntryOptions{}).ok());
    const Bytes recompressed = again->finish().value();
    ASSERT_NE(ZipReader::open(recompressed)->info(0)->compressed_size,
              from.info(0)->compressed_size);
  }
  auto copy = ZipWriter::create();
  ASSERT_TRUE(copy.ok());
  // The extra first entry shifts the copied ones by one, so source index 0 becomes index 1. An
  // index mixed up between the two archives would therefore show.
  ASSERT_TRUE(copy->add("[Content_Types].xml", to_bytes("<Types/>"), ZipEntryOptions{}).ok());
  for (std::uint64_t i = 0; i < from.entry_count(); ++i) {
    ASSERT_TRUE(copy->add_raw_copy(from, i).ok());
  }
  // The same source entry is copied a second time; the new name is what keeps it from clashing
  // with the first copy.
  ASSERT_TRUE(copy->add_raw_copy(from, 0, "renamed.xml").ok());
  const Bytes copied = copy->finish().value();

  const ZipReader back = ZipReader::open(copied).value();
  ASSERT_EQ(back.entry_count(), 4u);
  const std::vector<std::string> names = {"[Content_Types].xml", "word/document.xml",
                                          "media/image1.png", "renamed.xml"};
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(back.info(i)->name, names[i]);
  // Pairs the name in the copy with the index in the source, because names and positions differ
  // between the two. "renamed.xml" comes from source entry 0.
  for (const auto& [name, source_index] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"word/document.xml", 0}, {"media/image1.png", 1}, {"renamed.xml", 0}}) {
    const ZipEntryInfo a = from.info(source_index).value();
    const ZipEntryInfo b = back.info(*back.find(name)).value();
    EXPECT_EQ(b.method, a.method) << name;
    EXPECT_EQ(b.compressed_size, a.compressed_size) << name;
    EXPECT_EQ(b.crc, a.crc) << name;
  }
  EXPECT_EQ(back.info(*back.find("media/image1.png"))->method, kZipStore);
  EXPECT_EQ(back.read("renamed.xml", 1 << 20, "").value(), text);
  EXPECT_EQ(back.read("media/image1.png", 1 << 20, "").value(), noise);
}

TEST(ZipArchiveTest, WriterRefusesRepeatedNamesAndSecondFinish) {
  auto writer = ZipWriter::create();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->add("a", to_bytes("1"), ZipEntryOptions{}).ok());
  const auto twice = writer->add("a", to_bytes("2"), ZipEntryOptions{});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind(), CoreErrorKind::Zip);
  // The refused duplicate does not spoil the writer: finish still succeeds. After that the writer
  // is spent, and both another finish and an add with a new name are Zip errors.
  ASSERT_TRUE(writer->finish().ok());
  EXPECT_EQ(writer->finish().error().kind(), CoreErrorKind::Zip);
  EXPECT_EQ(writer->add("b", to_bytes("1"), ZipEntryOptions{}).error().kind(), CoreErrorKind::Zip);
}

using vantrope::testing::expect_zip_opens;
using vantrope::testing::read_file_bytes;
constexpr const ZipOpenRules& kStrict = vantrope::testing::kStrictZipRules;

// Archives as other writers make them: data descriptors with and without ZIP64 sizes, ZIP64
// fields in seekable archives, stored entries, an archive comment and bytes appended after it.
TEST(ZipArchiveTest, ArchivesOfOtherWritersOpen) {
  vantrope::testing::TempDir dir("vx-zip-writers");
  // The script takes the output directory as its argument. Pipe cannot seek, so zipfile cannot go
  // back to fill in sizes in a local header and writes them after the data instead. The package at
  // the end is streamed the same way, so open_package has to cope with such entries too.
  const std::string script = R"(
import io, sys, zipfile
out = sys.argv[1]
class Pipe(io.RawIOBase):  # not seekable: the writer streams and adds data descriptors
    def __init__(self): self.data = bytearray()
    def writable(self): return True
    def write(self, b): self.data += b; return len(b)
def entries(z, zip64=False):
    with z.open('a.txt', 'w', force_zip64=zip64) as w: w.write(b'hello ' * 1000)
    z.writestr('dir/b.bin', bytes(range(256)) * 10)
for name, method, zip64, streamed in [('stream', zipfile.ZIP_DEFLATED, False, True),
                                      ('stream64', zipfile.ZIP_STORED, True, True),
                                      ('seek64', zipfile.ZIP_DEFLATED, True, False)]:
    target = Pipe() if streamed else open(out + '/' + name + '.zip', 'wb')
    with zipfile.ZipFile(target, 'w', method) as z:
        entries(z, zip64)
        if name == 'seek64': z.comment = b'a comment'
    if streamed: open(out + '/' + name + '.zip', 'wb').write(target.data)
p = Pipe()
with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('manifest.json', open(out + '/manifest.json', 'rb').read())
    z.writestr('document.sealed.pdf', b'%PDF-1.7 cover')
    z.writestr('document.atoms', b'{}')
open(out + '/package.vxseal', 'wb').write(p.data)
)";
  PackageManifest m;
  m.document_id = "doc_0123456789abcdef";
  m.original_extension = "pdf";
  m.sealed_entry = "document.sealed.pdf";
  m.policy_server_url = "http://127.0.0.2:48780";
  // The manifest has to be on disk before the script runs, since the script reads it back to put
  // it into the package.
  vantrope::testing::write_bytes(dir / "manifest.json", manifest_to_pretty_json(m).value());
  const auto run = vantrope::testing::run_program({"python3", "-c", script, dir.path().string()},
                                                  {.output = vantrope::testing::Output::Both});
  ASSERT_EQ(run.status, 0) << run.out;

  for (const char* name : {"stream.zip", "stream64.zip", "seek64.zip"}) {
    Bytes archive = read_file_bytes(dir / name);
    expect_zip_opens(archive, name);
    const ZipReader reader = ZipReader::open(archive).value();
    // The script writes the six bytes of 'hello ' 1000 times.
    EXPECT_EQ(reader.read("a.txt", 1 << 20, "").value().size(), 6000u) << name;
    // The added bytes follow the end record, and in seek64.zip its comment, so the record is no
    // longer at the very end and has to be searched for. The insertion can move the archive's
    // storage, which is why the read comes before it.
    archive.insert(archive.end(), 70, 'z');
    expect_zip_opens(archive, std::string(name) + " with bytes appended");
  }
  const auto package = open_package(read_file_bytes(dir / "package.vxseal"));
  ASSERT_TRUE(package.ok()) << package.error();
  EXPECT_EQ(package->manifest, m);
}

// Large entries are compressed ahead on several threads and handed to libzip as they are: the
// archive must read the same with our reader, unzip and Python's zipfile.
TEST(ZipArchiveTest, LargeEntriesCompressedAheadReadEverywhere) {
  vantrope::testing::TempDir dir("vx-zip-large");
  std::string words;
  // Stops just past 5 MiB plus 321 bytes, so the text does not end on a round size.
  for (std::uint64_t i = 0; words.size() < (std::size_t{5} << 20) + 321; ++i)
    words += std::to_string(i * 7919 % 100003) + (i % 9 ? " " : "\n");
  const Bytes text = to_bytes(words);
  // Random bytes hardly compress, so this entry covers large data that deflate cannot shrink, next
  // to text that it can.
  const Bytes noise = random_bytes((std::size_t{3} << 20) + 5);
  auto writer = ZipWriter::create();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->add("manifest.json", to_bytes("{}"), ZipEntryOptions{}).ok());
  ASSERT_TRUE(writer->add("text.txt", text, ZipEntryOptions{}).ok());
  ASSERT_TRUE(writer->add("noise.bin", Bytes(noise), ZipEntryOptions{}).ok());
  const Bytes archive = writer->finish().value();
  expect_zip_opens(archive, "large entries");
  const ZipReader reader = ZipReader::open(archive, kStrict).value();
  EXPECT_EQ(reader.read("text.txt", 1 << 26, "").value(), text);
  EXPECT_EQ(reader.read("noise.bin", 1 << 26, "").value(), noise);
  const ZipEntryInfo info = reader.info(*reader.find("text.txt")).value();
  EXPECT_EQ(info.method, kZipDeflate);
  // The text is mostly decimal digits, so deflate must bring it under half; an entry that was
  // merely wrapped in deflate blocks would fail here.
  EXPECT_LT(info.compressed_size, text.size() / 2);

  vantrope::testing::write_bytes(dir / "large.zip", as_text(archive));
  // The listing has one line per entry, name and uncompressed size, in the order the entries were
  // added.
  const std::string listed = vantrope::testing::expect_other_readers_open(dir / "large.zip");
  EXPECT_EQ(listed, "manifest.json 2\ntext.txt " + std::to_string(text.size()) + "\nnoise.bin " +
                        std::to_string(noise.size()) + "\n");
}

// An entry whose local header lies inside another entry's data is refused under any rules:
// such archives expand far beyond their size, and no writer makes them.
TEST(ZipArchiveTest, EntriesThatShareBytesAreRefused) {
  const testing::CraftEntry inner = testing::stored("word/document.xml", to_bytes("<w:document/>"));
  const Bytes inner_zip = testing::craft_zip({inner});
  // An end record without a comment is 22 bytes long and holds the directory offset at byte 16,
  // which is 6 bytes before the end. That offset is also the length of everything before the
  // directory: the inner local header with its data.
  const std::uint32_t inner_size = testing::le(inner_zip, inner_zip.size() - 6, 4);
  const testing::CraftEntry outer =
      testing::stored("media/a.bin", Bytes(inner_zip.begin(), inner_zip.begin() + inner_size));
  testing::CraftEntry shared = inner;
  // A local header is 30 fixed bytes followed by the name. "media/a.bin" has 11 characters, so the
  // outer entry's data starts at 41, exactly where the embedded inner header lies.
  shared.listed_offset = 30 + static_cast<std::uint32_t>(outer.name.size());
  const Bytes archive = testing::craft_zip({outer, shared});
  for (const ZipOpenRules& rules : {ZipOpenRules{}, kStrict}) {
    EXPECT_EQ(
        ZipReader::open(archive, rules).error().display(),
        "ZIP 오류: listed entries overlap at offset " + std::to_string(*shared.listed_offset));
  }
  // The same two entries listed at their own places open, so the overlap alone causes the refusal
  // above.
  EXPECT_TRUE(ZipReader::open(testing::craft_zip({outer, inner})).ok());
}

// libzip tries every end record near the end of the bytes, at a cost each: a few, as a stored
// archive inside another brings, still open; many are refused before libzip sees them.
TEST(ZipArchiveTest, EndRecordsNearTheEnd) {
  // Stored entries are not compressed, so the inner archive's end record appears unchanged inside
  // the outer one. That makes two records near the end, well under the limit of 16.
  const Bytes inner = testing::craft_zip({testing::stored("a.txt", to_bytes("a"))});
  const Bytes outer = testing::craft_zip(
      {testing::stored("b.txt", to_bytes("b")), testing::stored("inner.zip", inner)});
  expect_zip_opens(outer, "an archive holding a stored archive");
  EXPECT_EQ(ZipReader::open(outer).value().read("inner.zip", 1 << 20, "").value(), inner);

  // The filler gives the 46 bytes that the records claim as their directory, at offset 0,
  // somewhere to lie before the first record.
  Bytes records(100, 'x');
  // Each record takes 22 bytes, so 2000 of them and the filler make 44100 bytes. An end record can
  // be followed by at most 65535 bytes of comment, so every one of these is within the range a
  // reader has to search.
  for (int i = 0; i < 2000; ++i) {
    // An empty directory said to be 46 bytes long: libzip makes room for 65536 entries.
    testing::put(records, 0x06054b50, 4);
    testing::put(records, 0, 4);
    testing::put(records, 0, 4);
    testing::put(records, 46, 4);
    testing::put(records, 0, 4);
    testing::put(records, 0, 2);
  }
  EXPECT_EQ(
      ZipReader::open(records).error().display(),
      "ZIP 오류: the central directory cannot be read: more than 16 end records near the end");
  // With no end record at all the count limit does not apply, and libzip's own message is passed
  // on.
  EXPECT_EQ(ZipReader::open(to_bytes("not an archive at all")).error().display(),
            "ZIP 오류: Not a zip archive");
}

}  // namespace
}  // namespace vantrope::core
