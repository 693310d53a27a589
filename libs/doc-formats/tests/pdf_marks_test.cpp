/*
 * Checks stamping of PDFs with a watermark, alone and after sealed values are put back. Most tests
 * build a small PDF with PdfBuilder, stamp it, and reopen the result in qpdf to compare the page's
 * own resources and the last content stream with exact expectations. The inputs cover the ways a
 * page can hold or inherit its resources and contents, since stamping one page must not alter
 * objects that others share. Further tests fix the error prefixes for broken input, and some run
 * qpdf's check and pdftotext on the result.
 */
#include "vantrope/doc-formats/pdf_marks.hpp"

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pdf_fixtures.hpp"
#include "vantrope/doc-formats/pdf_spans.hpp"
#include "vantrope/doc-formats/pdf_text.hpp"

namespace vantrope::formats {
namespace {

using pdf_fixture::one_page_pdf;
using pdf_fixture::PdfBuilder;
namespace pdf = vantrope::formats::pdf;

// Builds the exact marks stream expected for the operand `w`, which comes with its brackets and
// escapes already written. Three 10-point marks start at x 35 and y 155, 385 and 615; 0.707 is the
// sine and cosine of 45 degrees, so they run up to the right. A fourth, upright at 7 points, sits
// near the lower left corner. The q and Q around it all keep the gray and the opacity from leaking
// into later content.
std::string marks_for(const std::string& w) {
  std::string lines;
  for (const char* y : {"155", "385", "615"}) {
    lines += "BT\n/VXWatermark 10 Tf\n0.707 0.707 -0.707 0.707 35 " + std::string(y) + " Tm\n" + w +
             " Tj\nET\n";
  }
  return "q\n0.55 g\n/VXWatermarkOpacity gs\n" + lines +
         "BT\n/VXWatermark 7 Tf\n1 0 0 1 20 18 Tm\n" + w + " Tj\nET\nQ\n";
}

struct Inspect {
  explicit Inspect(const Bytes& bytes) : data(bytes.begin(), bytes.end()) {
    qpdf.processMemoryFile("result", data.data(), data.size());
  }
  QPDFObjectHandle page(int index) { return qpdf.getAllPages().at(static_cast<size_t>(index)); }
  // getStreamData undoes filters such as Flate, so the text compares the same whether or not the
  // stream is compressed.
  static std::string stream_text(QPDFObjectHandle stream) {
    auto data = stream.getStreamData();
    return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  }
  // The resource names of one kind ("/Font", "/ExtGState") on a page's own Resources.
  std::set<std::string> names(int index, const char* kind) {
    auto resources = page(index).getKey("/Resources");
    // Both dictionaries must be direct: behind a reference, the added entries could show up on
    // other pages that use the same object.
    EXPECT_TRUE(resources.isDictionary() && !resources.isIndirect());
    auto entries = resources.getKey(kind);
    EXPECT_TRUE(entries.isDictionary() && !entries.isIndirect());
    return entries.getKeys();
  }
  // qpdf reads from this buffer as long as it lives. Declared before `qpdf`, it is destroyed after
  // it.
  std::string data;
  QPDF qpdf;
};

// A failed stamp is recorded as a test failure and gives empty Bytes, so the caller still runs on,
// with no PDF to read.
Bytes stamped(const Bytes& original, std::string_view text = "alice / 1a2b") {
  auto result = watermark_pdf(original, text);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().detail());
  return result.ok() ? *result : Bytes{};
}

TEST(Watermark, AddsTheFontTheStateAndTheMarksStream) {
  Bytes original = one_page_pdf("BT /F1 12 Tf 72 700 Td (Quarterly report) Tj ET");
  Bytes result = stamped(original, "alice / 1a2b");
  Inspect r(result);
  auto page = r.page(0);
  auto resources = page.getKey("/Resources");
  auto font = resources.getKey("/Font").getKey("/VXWatermark");
  EXPECT_TRUE(font.isIndirect());
  EXPECT_EQ(font.getKey("/Type").getName(), "/Font");
  EXPECT_EQ(font.getKey("/Subtype").getName(), "/Type1");
  EXPECT_EQ(font.getKey("/BaseFont").getName(), "/Helvetica-Bold");
  // Helvetica-Bold is one of the standard 14 fonts, so Type, Subtype and BaseFont are enough
  // without an embedded font.
  EXPECT_EQ(font.getKeys().size(), 3u);
  auto state = resources.getKey("/ExtGState").getKey("/VXWatermarkOpacity");
  EXPECT_TRUE(state.isIndirect());
  EXPECT_EQ(state.getKey("/Type").getName(), "/ExtGState");
  // CA is the opacity for strokes and ca for fills. getRealValue gives the number as text, so the
  // spelling is compared too.
  EXPECT_EQ(state.getKey("/CA").getRealValue(), "0.14");
  EXPECT_EQ(state.getKey("/ca").getRealValue(), "0.14");
  EXPECT_TRUE(resources.getKey("/Font").hasKey("/F1"));

  auto contents = page.getKey("/Contents");
  ASSERT_TRUE(contents.isArray());
  // Streams are drawn in array order, so the marks come second and lie over the page's own
  // content.
  ASSERT_EQ(contents.getArrayNItems(), 2);
  EXPECT_NE(Inspect::stream_text(contents.getArrayItem(0)).find("Quarterly report"),
            std::string::npos);
  auto marks = contents.getArrayItem(1);
  EXPECT_EQ(marks.getDict().getKeys(), std::set<std::string>{"/Length"});
  EXPECT_EQ(Inspect::stream_text(marks), marks_for("(alice / 1a2b)"));

  auto [rc, log] = pdf_fixture::qpdf_check(result);
  EXPECT_EQ(rc, 0) << log;
  std::string shown = pdf_fixture::pdftotext(result);
  EXPECT_NE(shown.find("Quarterly report"), std::string::npos) << shown;
  EXPECT_NE(shown.find("alice / 1a2b"), std::string::npos) << shown;
}

TEST(Watermark, TextBecomesOneByteACharacter) {
  struct Case {
    std::string text;
    std::string bytes;
    std::string operand;
  };
  // Each character outside ASCII becomes one "?", whatever its byte length: the second text has 9
  // bytes but 6 characters. Brackets, backslash and carriage return stay as they are in the
  // converted text and are escaped only in the operand. Empty text still draws marks, with "()".
  for (const auto& c : {Case{"", "", "()"}, Case{"\xEA\xB9\x80 caf\xC3\xA9", "? caf?", "(? caf?)"},
                        Case{"a(b)\\c\rd", "a(b)\\c\rd", "(a\\(b\\)\\\\c\\rd)"}}) {
    EXPECT_EQ(ascii_watermark_text(c.text), c.bytes);
    Inspect r(stamped(one_page_pdf("BT /F1 12 Tf (x) Tj ET"), c.text));
    auto marks = r.page(0).getKey("/Contents").getArrayItem(1);
    EXPECT_EQ(Inspect::stream_text(marks), marks_for(c.operand)) << c.operand;
  }
}

TEST(Watermark, SharedResourcesAreCopiedNotChanged) {
  PdfBuilder b;
  auto simple = b.simple_font();
  auto shared = b.writer().add(PdfBuilder::fonts({simple}));
  for (int i = 0; i < 2; ++i) {
    b.add_page(pdf::Dict{{"Type", pdf::name("Page")},
                         {"Parent", pdf::ref(b.pages_node())},
                         {"Resources", pdf::ref(shared)},
                         {"Contents", pdf::ref(b.stream("BT /F1 12 Tf (x) Tj ET"))}});
  }
  // The Pages node names the shared object too, so that it stays in the written file.
  pdf::Dict pages{{"Type", pdf::name("Pages")},
                  {"Kids", b.kids()},
                  {"Count", 2},
                  {"SharedResources", pdf::ref(shared)}};
  Inspect r(stamped(b.finish(pages)));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r.names(i, "/Font"), (std::set<std::string>{"/F1", "/VXWatermark"}));
    EXPECT_EQ(r.names(i, "/ExtGState"), std::set<std::string>{"/VXWatermarkOpacity"});
  }
  // Reads the shared object back through the extra key: it must still hold F1 alone and no
  // ExtGState, though both pages gained entries.
  auto kept = r.page(0).getKey("/Parent").getKey("/SharedResources");
  ASSERT_TRUE(kept.isDictionary());
  EXPECT_EQ(kept.getKeys(), std::set<std::string>{"/Font"});
  EXPECT_EQ(kept.getKey("/Font").getKeys(), std::set<std::string>{"/F1"});
}

TEST(Watermark, InheritedResourcesAreKeptBesideTheNewEntries) {
  PdfBuilder b;
  auto simple = b.simple_font();
  auto gs = b.writer().add(pdf::Dict{{"Type", pdf::name("ExtGState")}});
  // Empty resources leave the key off the page, so F1 comes from the Pages node. A page's own
  // Resources replace inherited ones as a whole, so the stamped page must carry copies of the
  // inherited entries or its text loses its font.
  b.page({"BT /F1 12 Tf (Inherited) Tj ET"}, {});
  pdf::Dict pages{{"Type", pdf::name("Pages")},
                  {"Kids", b.kids()},
                  {"Count", 1},
                  {"Resources", pdf::Dict{{"Font", pdf::Dict{{"F1", pdf::ref(simple)}}},
                                          {"ExtGState", pdf::Dict{{"GS0", pdf::ref(gs)}}}}}};
  Bytes result = stamped(b.finish(pages));
  Inspect r(result);
  EXPECT_EQ(r.names(0, "/Font"), (std::set<std::string>{"/F1", "/VXWatermark"}));
  EXPECT_EQ(r.names(0, "/ExtGState"), (std::set<std::string>{"/GS0", "/VXWatermarkOpacity"}));
  EXPECT_NE(pdf_fixture::pdftotext(result).find("Inherited"), std::string::npos);
}

TEST(Watermark, EntriesOfAnotherKindGiveOnlyTheWatermarkEntries) {
  struct Case {
    const char* name;
    std::function<pdf::Dict(PdfBuilder&)> resources;
  };
  std::vector<Case> cases{
      {"Missing",
       [](PdfBuilder&) {
         return pdf::Dict{{"ProcSet", pdf::Array{pdf::name("PDF")}}};
       }},
      {"Integer",
       [](PdfBuilder&) {
         return pdf::Dict{{"Font", 7}, {"ExtGState", 8}};
       }},
      {"ReferenceToAnArray",
       [](PdfBuilder& b) {
         auto a = b.writer().add(pdf::Array{1, 2});
         return pdf::Dict{{"Font", pdf::ref(a)}, {"ExtGState", pdf::ref(a)}};
       }},
  };
  for (auto& c : cases) {
    // The references in the resources are object numbers of this writer, so each case needs its
    // resources and page made by the same builder.
    PdfBuilder b;
    b.page({"q Q"}, c.resources(b));
    Inspect r(stamped(b.finish()));
    EXPECT_EQ(r.names(0, "/Font"), std::set<std::string>{"/VXWatermark"}) << c.name;
    EXPECT_EQ(r.names(0, "/ExtGState"), std::set<std::string>{"/VXWatermarkOpacity"}) << c.name;
  }
}

TEST(Watermark, ContentsOfEveryShapeGetTheMarksAppended) {
  PdfBuilder b;
  auto simple = b.simple_font();
  auto res = PdfBuilder::fonts({simple});
  b.page({"BT /F1 12 Tf (one) Tj ET"}, res);
  b.page({"BT /F1 12 Tf (two) Tj", "ET"}, res);
  b.page({}, res);
  // Two pages share one referenced array of streams.
  auto shared = b.writer().add(pdf::Array{pdf::ref(b.stream("BT /F1 12 Tf (four) Tj ET"))});
  for (int i = 0; i < 2; ++i) {
    b.add_page(pdf::Dict{{"Type", pdf::name("Page")},
                         {"Parent", pdf::ref(b.pages_node())},
                         {"Resources", res},
                         {"Contents", pdf::ref(shared)}});
  }
  Bytes result = stamped(b.finish());
  Inspect r(result);
  // Each pair is a page index and its item count after stamping, the original streams plus one: 1
  // + 1, 2 + 1, 0 + 1, then 1 + 1 twice. Had the shared array been changed in place, pages 3 and 4
  // would both show 3 items.
  for (auto [index, items] :
       std::vector<std::pair<int, int>>{{0, 2}, {1, 3}, {2, 1}, {3, 2}, {4, 2}}) {
    auto contents = r.page(index).getKey("/Contents");
    ASSERT_TRUE(contents.isArray()) << index;
    EXPECT_EQ(contents.getArrayNItems(), items) << index;
    EXPECT_EQ(Inspect::stream_text(contents.getArrayItem(items - 1)), marks_for("(alice / 1a2b)"));
  }
  auto [rc, log] = pdf_fixture::qpdf_check(result);
  EXPECT_EQ(rc, 0) << log;
}

TEST(Watermark, StampingTwiceAddsASecondSetOfMarks) {
  Bytes once = stamped(one_page_pdf("BT /F1 12 Tf (x) Tj ET"), "first");
  Bytes twice = stamped(once, "second");
  Inspect b(twice);
  auto contents = b.page(0).getKey("/Contents");
  ASSERT_EQ(contents.getArrayNItems(), 3);
  // The first marks keep their place and text. Both sets use the same two resource names, so those
  // entries must still fit the older marks.
  EXPECT_EQ(Inspect::stream_text(contents.getArrayItem(1)), marks_for("(first)"));
  EXPECT_EQ(Inspect::stream_text(contents.getArrayItem(2)), marks_for("(second)"));
  auto font = b.page(0).getKey("/Resources").getKey("/Font").getKey("/VXWatermark");
  auto state = b.page(0).getKey("/Resources").getKey("/ExtGState").getKey("/VXWatermarkOpacity");
  EXPECT_EQ(font.getKey("/BaseFont").getName(), "/Helvetica-Bold");
  EXPECT_EQ(state.getKey("/ca").getRealValue(), "0.14");
  auto [rc, log] = pdf_fixture::qpdf_check(twice);
  EXPECT_EQ(rc, 0) << log;
}

TEST(Watermark, BrokenParentChainsAreRefused) {
  struct Case {
    const char* name;
    std::function<std::uint32_t(PdfBuilder&)> parent;
  };
  // The page has no Resources, so the search has to climb Parent. It meets two nodes that name
  // each other, a number that no object has, or an array where a dictionary is needed.
  std::vector<Case> cases{
      {"Loop",
       [](PdfBuilder& b) {
         auto a = b.writer().reserve();
         auto c = b.writer().reserve();
         b.writer().set(a, pdf::Dict{{"Type", pdf::name("Pages")}, {"Parent", pdf::ref(c)}});
         b.writer().set(c, pdf::Dict{{"Type", pdf::name("Pages")}, {"Parent", pdf::ref(a)}});
         return a;
       }},
      {"MissingObject", [](PdfBuilder&) { return std::uint32_t{999}; }},
      {"NotADictionary", [](PdfBuilder& b) { return b.writer().add(pdf::Array{1}); }},
  };
  for (auto& c : cases) {
    PdfBuilder b;
    auto parent = c.parent(b);
    b.add_page(pdf::Dict{{"Type", pdf::name("Page")},
                         {"Parent", pdf::ref(parent)},
                         {"Contents", pdf::ref(b.stream("q Q"))}});
    auto result = watermark_pdf(b.finish(), "x");
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind(), CoreErrorKind::Format);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(result.error().detail().rfind("PDF resources unavailable: ", 0), 0u)
        << c.name << ": " << result.error().detail();
  }
}

TEST(Watermark, OtherFailuresNameTheirStep) {
  auto result = watermark_pdf(to_bytes("%PDF-1.4 but nothing else"), "x");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().detail().rfind("PDF restore parse failed: ", 0), 0u)
      << result.error().detail();
}

TEST(Watermark, ADocumentWithoutAPageTreeIsWrittenWithoutMarks) {
  // The writer is used directly because PdfBuilder's finish adds a Pages node. A catalog without
  // one has no page to mark, and that counts as success.
  pdf::Writer w("1.4");
  auto catalog = w.add(pdf::Dict{{"Type", pdf::name("Catalog")}});
  w.set_root(pdf::ref(catalog));
  auto result = watermark_pdf(w.finish().value(), "x");
  ASSERT_TRUE(result.ok()) << result.error().detail();
  Inspect r(*result);
  EXPECT_TRUE(r.qpdf.getAllPages().empty());
}

TEST(Watermark, AConvertedDocumentOpensCleanWithTheMarks) {
  // A PDF as LibreOffice writes it, with embedded fonts and its own resource layout.
  vantrope::testing::TempDir dir("vx-pdf");
  const auto source = dir / "letter.txt";
  vantrope::testing::write_bytes(source, "Dear customer,\nyour statement is attached.\n");
  const auto run = vantrope::testing::convert_with_libreoffice(dir.path(), {source});
  ASSERT_EQ(run.status, 0) << run.out;
  std::string converted = vantrope::testing::read_text(dir / "letter.pdf");
  ASSERT_FALSE(converted.empty());

  Bytes result = stamped(to_bytes(converted), "viewer kim / 7f3e");
  auto [check, log] = pdf_fixture::qpdf_check(result);
  EXPECT_EQ(check, 0) << log;
  std::string shown = pdf_fixture::pdftotext(result);
  EXPECT_NE(shown.find("statement is attached"), std::string::npos) << shown;
  EXPECT_NE(shown.find("viewer kim / 7f3e"), std::string::npos) << shown;
}

TEST(RestoreAndWatermark, PutsTheValuesBackThenStamps) {
  Bytes sealed = one_page_pdf("BT /F1 12 Tf 72 700 Td (Patient: [VX:0BADF00D]) Tj ET");
  std::string text = extract_pdf_text(sealed).value();
  // Span offsets count in the extracted text, not in the PDF bytes. The placeholder is 13
  // characters long, so at + 13 is just past its closing bracket.
  auto at = text.find("[VX:0BADF00D]");
  ASSERT_NE(at, std::string::npos);
  auto result = restore_pdf_and_watermark(sealed, {{at, at + 13, "Morgan Lee"}}, "viewer");
  ASSERT_TRUE(result.ok()) << result.error().detail();
  std::string shown = pdf_fixture::pdftotext(*result);
  EXPECT_NE(shown.find("Patient: Morgan Lee"), std::string::npos) << shown;
  EXPECT_NE(shown.find("viewer"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("VX:"), std::string::npos) << shown;

  auto refused = restore_pdf_and_watermark(sealed, {{at, at + 13, "\xEA\xB9\x80"}}, "viewer");
  ASSERT_FALSE(refused.ok());
  // The combined call must report the same error as the span step alone, without wrapping it in a
  // message of its own.
  EXPECT_EQ(refused.error(), apply_pdf_spans(sealed, {{at, at + 13, "\xEA\xB9\x80"}}).error());
}

}  // namespace
}  // namespace vantrope::formats
