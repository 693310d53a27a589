#include "vantrope/seal-core/zip_archive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrope/seal-core/crypto.hpp"

namespace vantrope::core {
namespace {

TEST(ZipArchiveTest, RawCopiesKeepTheStoredBytes) {
  // Level 1 over varied text: a recompression at the default level would differ in size.
  std::string words;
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
    auto again = ZipWriter::create();
    ASSERT_TRUE(again->add("x", text, ZipEntryOptions{}).ok());
    const Bytes recompressed = again->finish().value();
    ASSERT_NE(ZipReader::open(recompressed)->info(0)->compressed_size,
              from.info(0)->compressed_size);
  }
  auto copy = ZipWriter::create();
  ASSERT_TRUE(copy.ok());
  ASSERT_TRUE(copy->add("[Content_Types].xml", to_bytes("<Types/>"), ZipEntryOptions{}).ok());
  for (std::uint64_t i = 0; i < from.entry_count(); ++i) {
    ASSERT_TRUE(copy->add_raw_copy(from, i).ok());
  }
  ASSERT_TRUE(copy->add_raw_copy(from, 0, "renamed.xml").ok());
  const Bytes copied = copy->finish().value();

  const ZipReader back = ZipReader::open(copied).value();
  ASSERT_EQ(back.entry_count(), 4u);
  const std::vector<std::string> names = {"[Content_Types].xml", "word/document.xml",
                                          "media/image1.png", "renamed.xml"};
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(back.info(i)->name, names[i]);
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
  ASSERT_TRUE(writer->finish().ok());
  EXPECT_EQ(writer->finish().error().kind(), CoreErrorKind::Zip);
  EXPECT_EQ(writer->add("b", to_bytes("1"), ZipEntryOptions{}).error().kind(), CoreErrorKind::Zip);
}

}  // namespace
}  // namespace vantrope::core
