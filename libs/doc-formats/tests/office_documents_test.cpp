// Office documents as LibreOffice writes them, read and marked through the ZIP wrapper.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/doc-formats/office_marks.hpp"
#include "vantrope/seal-core/zip_archive.hpp"
#include "vantrope/testing/process.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/zip_craft.hpp"
#include "vantrope/testing/zip_opens.hpp"

namespace vantrope::formats {
namespace {

using core::ZipOpenRules;
using core::ZipReader;

using vantrope::testing::expect_zip_opens;
using vantrope::testing::read_file_bytes;
constexpr const ZipOpenRules& kStrict = vantrope::testing::kStrictZipRules;

// Office documents are the user's own: what LibreOffice writes opens and marks; only repeated
// names are refused there, the rules of packages from peers are not applied.
TEST(OfficeDocumentsLibreOfficeTest, DocumentsOpenAndRepeatedNamesAreRefused) {
  vantrope::testing::TempDir dir("vx-zip-office");
  vantrope::testing::write_bytes(dir / "doc.txt", "Hello world\n두 번째 문단\n");
  vantrope::testing::write_bytes(dir / "sheet.csv", "a,b,c\n1,2,3\n");
  // Flat ODF keeps a whole presentation in one XML file, so the source can be written as plain
  // text; office:mimetype tells LibreOffice that it is a presentation.
  vantrope::testing::write_bytes(dir / "slides.fodp", R"(<?xml version="1.0"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body>
<office:presentation><draw:page draw:name="p1"><draw:frame svg:x="2cm" svg:y="2cm"
 svg:width="10cm" svg:height="3cm"><draw:text-box><text:p>Slide text</text:p></draw:text-box>
</draw:frame></draw:page></office:presentation></office:body></office:document>)");
  // LibreOffice keeps the stem and changes the extension, so doc.txt comes out as doc.docx, the
  // name the reads below expect.
  for (const auto& [source, format] : std::vector<std::pair<std::string, std::string>>{
           {"doc.txt", "docx"}, {"sheet.csv", "xlsx"}, {"slides.fodp", "pptx"}}) {
    // The profile under dir keeps the run apart from the user's own LibreOffice settings and from
    // an instance already open on them, whose profile lock would get in the way.
    const auto run = vantrope::testing::run_program(
        {"soffice", "--headless", "--norestore",
         "-env:UserInstallation=file://" + (dir / "profile").string(), "--convert-to", format,
         "--outdir", dir.path().string(), (dir / source).string()},
        {.timeout = std::chrono::seconds(240), .output = vantrope::testing::Output::Both});
    // Ends the test here with the program's output, since the reads below need the converted file.
    ASSERT_EQ(run.status, 0) << run.out;
  }
  const Bytes docx = read_file_bytes(dir / "doc.docx");
  const Bytes xlsx = read_file_bytes(dir / "sheet.xlsx");
  const Bytes pptx = read_file_bytes(dir / "slides.pptx");
  expect_zip_opens(docx, "docx");
  expect_zip_opens(xlsx, "xlsx");
  expect_zip_opens(pptx, "pptx");
  const auto xml = read_document_xml(docx);
  ASSERT_TRUE(xml.ok()) << xml.error();
  EXPECT_NE(xml->find("Hello world"), std::string::npos);
  for (const auto& marked : {watermark_xlsx(xlsx, "mark"), watermark_pptx(pptx, "mark")}) {
    ASSERT_TRUE(marked.ok()) << marked.error();
    expect_zip_opens(*marked, "marked copy");
  }

  // The same document with its text part twice, or twice but for case, is refused.
  const ZipReader reader = ZipReader::open(docx).value();
  std::vector<testing::CraftEntry> entries;
  // Rebuilds the document from its entry names and unpacked contents, in the original order, so
  // that a further entry can be added to a list that is known to read.
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    entries.push_back(
        testing::stored(reader.info(i)->name, reader.read_index(i, 1 << 26, "").value()));
  }
  // The added entry goes last, so the second error names word/document.xml before
  // Word/Document.xml.
  for (const auto& [copy, error] : std::vector<std::pair<std::string, std::string>>{
           {"word/document.xml", "ZIP 오류: two entries are named word/document.xml"},
           {"Word/Document.xml",
            "ZIP 오류: entry names differ only in letter case: "
            "word/document.xml, Word/Document.xml"}}) {
    // A fresh copy for each case: if the exact repeat from the first round stayed in the list, the
    // second round would hold both kinds of clash.
    std::vector<testing::CraftEntry> doubled = entries;
    doubled.push_back(testing::stored(copy, to_bytes("<w:document>other</w:document>")));
    EXPECT_EQ(read_document_xml(testing::craft_zip(doubled)).error().display(), error);
  }
  // The rebuilt list without an added entry still reads, so the refusals above come from the
  // repeated name and not from the rebuilding.
  EXPECT_TRUE(read_document_xml(testing::craft_zip(entries)).ok());
}

}  // namespace
}  // namespace vantrope::formats
