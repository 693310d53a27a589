/*
 * Pins down the bytes of two generated PDFs, the locked-document cover and the sample page, at
 * three depths. Raw object text is compared first, which fixes numbering and layout. qpdf then
 * parses the same bytes, so structure and drawing operators are checked as tokens, and pdftotext
 * shows what a reader extracts. The expected strings are exact, so a change of object order,
 * spacing or line position breaks them.
 */
#include "vantrope/doc-formats/pdf_cover.hpp"

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <memory>
#include <string>
#include <vector>

#include "vantrope/testing/tools.hpp"

namespace vantrope::formats {
namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// qpdf reads from the caller's buffer without copying it, so `pdf` must outlive the returned
// object.
std::unique_ptr<QPDF> open(const Bytes& pdf) {
  auto q = std::make_unique<QPDF>();
  q->processMemoryFile("test", reinterpret_cast<const char*>(pdf.data()), pdf.size());
  return q;
}

// The content stream of the only page as a list of tokens: operators as "op:Tj", strings as
// their decoded bytes, everything else unparsed.
struct Collector : QPDFObjectHandle::ParserCallbacks {
  std::vector<std::string> items;
  void handleObject(QPDFObjectHandle obj) override {
    if (obj.isOperator()) {
      items.push_back("op:" + obj.getOperatorValue());
    } else if (obj.isString()) {
      items.push_back("str:" + obj.getStringValue());
    } else {
      items.push_back(obj.unparse());
    }
  }
  void handleEOF() override {}
};

std::vector<std::string> content_items(QPDF& q) {
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  EXPECT_EQ(pages.size(), 1u);
  Collector c;
  pages.at(0).getObjectHandle().getKey("/Contents").parseAsContents(&c);
  return c.items;
}

// Gives the text between the "N 0 obj" line and the next "endobj" line, or an empty string when
// the header is not found. The newline in front of the number keeps a search for object 1 from
// matching inside "11 0 obj".
std::string object(const std::string& pdf, int number) {
  const std::string head = "\n" + std::to_string(number) + " 0 obj\n";
  const auto at = pdf.find(head);
  if (at == std::string::npos) return {};
  const auto start = at + head.size();
  return pdf.substr(start, pdf.find("\nendobj\n", start) - start);
}

TEST(PdfCover, ObjectsInOrderWithInheritedFrame) {
  auto pdf = build_locked_pdf("doc_0123456789abcdef");
  ASSERT_TRUE(pdf.ok()) << pdf.error().display();
  const std::string s = text_of(*pdf);
  EXPECT_EQ(s.rfind("%PDF-1.5\n", 0), 0u);

  // Entry i describes object i + 1, so the catalog at index 6 is object 7. The page dictionary
  // holds neither size nor resources; it inherits both from the Pages node, object 1.
  const std::vector<std::string> expected = {
      "<< /Type /Pages /Kids [6 0 R] /Count 1 /Resources 4 0 R /MediaBox [0 0 612 792] >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>",
      "<< /Font << /F1 2 0 R /F2 3 0 R >> >>",
      "",  // the content stream, checked below
      "<< /Type /Page /Parent 1 0 R /Contents 5 0 R >>",
      "<< /Type /Catalog /Pages 1 0 R >>",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!expected[i].empty()) {
      EXPECT_EQ(object(s, static_cast<int>(i + 1)), expected[i]);
    }
  }

  auto q = open(*pdf);
  // qpdf warns when it has to repair a file, for example after a bad cross-reference offset, so
  // this also checks the offsets.
  EXPECT_FALSE(q->anyWarnings());
  auto trailer = q->getTrailer();
  EXPECT_FALSE(trailer.hasKey("/ID"));
  EXPECT_FALSE(trailer.hasKey("/Info"));
  EXPECT_FALSE(trailer.hasKey("/Encrypt"));
  EXPECT_EQ(trailer.getKey("/Root").getObjGen().getObj(), 7);
  auto page = QPDFPageDocumentHelper(*q).getAllPages().at(0).getObjectHandle();
  EXPECT_FALSE(page.hasKey("/MediaBox"));
  EXPECT_FALSE(page.hasKey("/Resources"));
  // With /Length alone there is no /Filter: the content is stored uncompressed, which the escaping
  // test needs to find its operand in the raw bytes.
  EXPECT_TRUE(page.getKey("/Contents").getDict().getKeys() == std::set<std::string>{"/Length"});

  // Td moves relative to the start of the current line, so x stays 54 and the six lines sit at y
  // 700, 658, 616, 574, 532 and 490.
  const std::vector<std::string> ops = {
      "op:BT", "54",
      "700",   "op:Td",
      "/F2",   "24",
      "op:Tf", "str:VANTROPE",
      "op:Tj", "0",
      "-42",   "op:Td",
      "/F2",   "18",
      "op:Tf", "str:DOCUMENT LOCKED",
      "op:Tj", "0",
      "-42",   "op:Td",
      "/F1",   "11",
      "op:Tf", "str:The original document is encrypted and is not contained in this PDF.",
      "op:Tj", "0",
      "-42",   "op:Td",
      "/F1",   "11",
      "op:Tf", "str:Open it through Vantrope for an authenticated human view.",
      "op:Tj", "0",
      "-42",   "op:Td",
      "/F1",   "11",
      "op:Tf", "str:AI-purpose key requests are denied by the policy server.",
      "op:Tj", "0",
      "-42",   "op:Td",
      "/F1",   "9",
      "op:Tf", "str:Document ID: doc_0123456789abcdef",
      "op:Tj", "op:ET",
  };
  EXPECT_EQ(content_items(*q), ops);
}

TEST(PdfCover, DocumentIdIsEscapedAndShowsUnchanged) {
  struct Case {
    std::string id;
    std::string operand;  // as written in the content stream
  };
  // Brackets are escaped even when unbalanced, and the 300-character id must stay in one operand
  // without a line break.
  const std::vector<Case> cases = {
      {"", "(Document ID: ) Tj"},
      {"doc_(draft)", "(Document ID: doc_\\(draft\\)) Tj"},
      {"a\\b", "(Document ID: a\\\\b) Tj"},
      {"((x", "(Document ID: \\(\\(x) Tj"},
      {"x)", "(Document ID: x\\)) Tj"},
      {std::string(300, 'z'), "(Document ID: " + std::string(300, 'z') + ") Tj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto pdf = build_locked_pdf(c.id);
    ASSERT_TRUE(pdf.ok());
    EXPECT_NE(text_of(*pdf).find("\n" + c.operand + "\nET"), std::string::npos);
    auto q = open(*pdf);
    EXPECT_FALSE(q->anyWarnings());
    const auto items = content_items(*q);
    ASSERT_GE(items.size(), 3u);
    // The stream ends with the string, Tj and ET, so the id line is third from the end.
    EXPECT_EQ(items[items.size() - 3], "str:Document ID: " + c.id);
  }
  // A reader shows the id as given, brackets and backslash included.
  auto pdf = build_locked_pdf("id(1)\\2");
  ASSERT_TRUE(pdf.ok());
  const std::string text = vantrope::testing::pdftotext(*pdf, {"-layout"});
  EXPECT_NE(text.find("Document ID: id(1)\\2"), std::string::npos) << text;
  EXPECT_NE(text.find("DOCUMENT LOCKED"), std::string::npos) << text;
}

TEST(PdfSample, ThirteenAsciiLinesAtFixedPitch) {
  const auto& lines = sample_pdf_lines();
  ASSERT_EQ(lines.size(), 13u);
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 87u) << l;
    for (unsigned char c : l) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << l;
  }

  auto pdf = build_sample_pdf();
  ASSERT_TRUE(pdf.ok()) << pdf.error().display();
  const std::string s = text_of(*pdf);
  // With one font instead of the cover's two, the later objects move down by one number: resources
  // 3, content 4, page 5, catalog 6.
  EXPECT_EQ(object(s, 1),
            "<< /Type /Pages /Kids [5 0 R] /Count 1 /Resources 3 0 R /MediaBox [0 0 612 792] >>");
  EXPECT_EQ(object(s, 2), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  EXPECT_EQ(object(s, 3), "<< /Font << /F1 2 0 R >> >>");
  EXPECT_EQ(object(s, 5), "<< /Type /Page /Parent 1 0 R /Contents 4 0 R >>");
  EXPECT_EQ(object(s, 6), "<< /Type /Catalog /Pages 1 0 R >>");

  auto q = open(*pdf);
  EXPECT_FALSE(q->anyWarnings());
  EXPECT_FALSE(q->getTrailer().hasKey("/ID"));
  std::vector<std::string> ops = {"op:BT", "/F1", "11", "op:Tf", "50", "760", "op:Td"};
  // Each line, the last included, is followed by a move of 18 points down. The 13 lines run from y
  // 760 to 760 - 12 * 18 = 544, and one more move stands before ET.
  for (const auto& l : lines) {
    for (std::string item : {"str:" + l, std::string("op:Tj"), std::string("0"), std::string("-18"),
                             std::string("op:Td")}) {
      ops.push_back(item);
    }
  }
  ops.push_back("op:ET");
  EXPECT_EQ(content_items(*q), ops);

  const std::string text = vantrope::testing::pdftotext(*pdf, {"-layout"});
  for (const std::string& l : {lines[0], lines[2], lines[11]}) {
    EXPECT_NE(text.find(l.substr(0, 40)), std::string::npos) << l << "\n" << text;
  }
}

TEST(PdfCoverAndSample, SameInputSameBytes) {
  for (const std::string id : {"doc_0123456789abcdef", "", "x(y)"}) {
    auto a = build_locked_pdf(id);
    auto b = build_locked_pdf(id);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b) << id;
  }
  // Different ids must give different bytes, so the equality above cannot come from output that
  // ignores its input.
  EXPECT_NE(*build_locked_pdf("doc_a"), *build_locked_pdf("doc_b"));
  auto s1 = build_sample_pdf();
  auto s2 = build_sample_pdf();
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(*s1, *s2);
}

}  // namespace
}  // namespace vantrope::formats
