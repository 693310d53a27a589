/*
 * Checks how a path is mapped to a document format and what the format table holds for each one.
 * The first test feeds paths to document_format and expects either a format or the one refusal
 * text shown to the user. The second walks kDocFormatTable beside a hand-written copy, then sends
 * each extension back through document_format, so lookup by path and lookup by format have to
 * agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "documents/doc_format.hpp"

namespace vantrope::desktop {
namespace {

// Letter case is folded, and a bare ".pdf" counts as a PDF. What follows the last dot must match
// exactly, so a trailing space, dot or slash, or full-width letters, lead to a refusal.
TEST(DocumentFormat, TheEndOfThePathDecidesTheKind) {
  const struct {
    std::string_view path;
    DocFormat format;
  } accepted[] = {
      {"C:\\Docs\\Contract.DOCX", DocFormat::Docx},
      {"C:\\Docs\\sheet.Xls", DocFormat::Xls},
      {"C:\\Docs\\sheet.xlsx", DocFormat::Xlsx},
      {"/home/kim/REPORT.PDF", DocFormat::Pdf},
      {".pdf", DocFormat::Pdf},
      {"/docs/.pdf", DocFormat::Pdf},
      {"data.csv", DocFormat::Csv},
      {"deck.ppt", DocFormat::Ppt},
      {"deck.PpTx", DocFormat::Pptx},
      {"문서.hwp", DocFormat::Hwp},
      {"/home/김/계약서 최종.HWPX", DocFormat::Hwpx},
      {"a.tar.docx", DocFormat::Docx},
  };
  for (const auto& c : accepted) {
    const auto format = document_format(c.path);
    ASSERT_TRUE(format.ok()) << c.path;
    EXPECT_EQ(*format, c.format) << c.path;
  }
  const std::string_view refused[] = {
      "C:\\Docs\\archive.docx.zip",
      "C:\\Docs\\notes.txt",
      "pdf",
      "",
      "report.docx ",
      "reportdocx",
      "report.doc",
      "a.pdf/",
      "a.xl",
      "a.hwp.",
      "report.ｄｏｃｘ",
  };
  for (const std::string_view path : refused) {
    const auto format = document_format(path);
    ASSERT_FALSE(format.ok()) << path;
    EXPECT_EQ(
        format.error(),
        "지원하지 않는 형식입니다. DOCX, PDF, XLS/XLSX/CSV, PPT/PPTX, HWP/HWPX를 선택하세요.");
  }
  // The size is in UTF-8 bytes: 17 Hangul syllables of three bytes make 51, and 49 ASCII
  // characters bring it to 100.
  EXPECT_EQ(kUnsupportedFormat.size(), 100u);
}

// The enum's number is the table index: Xlsx is 3 and has to sit at index 3. Reordering one
// without the other breaks this.
TEST(DocumentFormat, TheTableIsIndexedByPosition) {
  const struct {
    DocFormat format;
    std::string_view extension, media_type;
    SealedStandIn stand_in;
    bool selective;
  } rows[] = {
      {DocFormat::Docx, "docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       SealedStandIn::LockedDocx, true},
      {DocFormat::Pdf, "pdf", "application/pdf", SealedStandIn::LockedPdf, true},
      {DocFormat::Xls, "xls", "application/vnd.ms-excel", SealedStandIn::LockText, false},
      {DocFormat::Xlsx, "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
       SealedStandIn::LockText, false},
      {DocFormat::Csv, "csv", "text/csv", SealedStandIn::LockText, false},
      {DocFormat::Ppt, "ppt", "application/vnd.ms-powerpoint", SealedStandIn::LockText, false},
      {DocFormat::Pptx, "pptx",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation",
       SealedStandIn::LockText, false},
      {DocFormat::Hwp, "hwp", "application/x-hwp", SealedStandIn::LockText, false},
      {DocFormat::Hwpx, "hwpx", "application/vnd.hancom.hwpx", SealedStandIn::LockText, false},
  };
  // Must stop the test on a mismatch, because the loop indexes kDocFormatTable by the row count.
  ASSERT_EQ(std::size(rows), kDocFormatTable.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(row.format), i);
    EXPECT_EQ(kDocFormatTable[i].format, row.format);
    EXPECT_EQ(extension(row.format), row.extension);
    EXPECT_EQ(media_type(row.format), row.media_type);
    EXPECT_EQ(format_info(row.format).stand_in, row.stand_in);
    EXPECT_EQ(format_info(row.format).selective_seal, row.selective);
    EXPECT_EQ(*document_format("x." + std::string(row.extension)), row.format);
  }
}

}  // namespace
}  // namespace vantrope::desktop
