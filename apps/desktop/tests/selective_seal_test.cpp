/*
 * Runs selective sealing end to end on DOCX files made by LibreOffice and on PDFs built in memory,
 * and checks that the sealed values are gone from the file's inner parts as well as from its
 * readable text. Text from extract_analysis_text goes to spans_over, which turns chosen values
 * into tagged spans; seal_selective puts the tags in their place, and plaintext_residue_check and
 * residue_gate then search the result for the same values. Spans fit only the file whose text they
 * were computed from. The remaining tests pin error wording, the escaping in the gate message and
 * the grouping of risk labels.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libreoffice_docx.hpp"
#include "pdf_fixtures.hpp"
#include "sealing/selective_seal.hpp"
#include "vantrope/doc-formats/pdf_cover.hpp"
#include "vantrope/seal-core/zip_archive.hpp"

namespace vantrope::desktop {
namespace {

using formats::SealSpan;
using formats::pdf_fixture::PdfBuilder;

const std::string kParty = "계약 당사자: 김민수 (주민번호 900101-1234567)";
const std::string kAmount = "계약금 48,000,000원을 지급한다.";

// The spans over the first occurrence of each value in the analysis text, tagged in order.
std::vector<SealSpan> spans_over(const std::string& text, const std::vector<std::string>& values) {
  std::vector<SealSpan> spans;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Offsets count UTF-8 bytes, not characters, and the end is exclusive. In kParty the name
    // starts after 18 bytes and has three syllables of three bytes each, so its span is 18 to 27.
    const std::size_t at = text.find(values[i]);
    EXPECT_NE(at, std::string::npos) << values[i] << " not in " << text;
    // EXPECT_NE records the failure but does not stop the function, so without this line npos
    // would go into a span as an offset.
    if (at == std::string::npos) continue;
    char tag[16];
    // The index goes into the tag, so the third value gets [VX:A0000002]. A tag takes 13
    // characters and the terminator, which fits the 16-byte buffer.
    std::snprintf(tag, sizeof tag, "[VX:%08X]", static_cast<unsigned>(0xA0000000u + i));
    spans.push_back({at, at + values[i].size(), tag});
  }
  return spans;
}

// One Writer document with the party's name in its page header as well, one without a header.
class SelectiveSealDocx : public ::testing::Test {
 protected:
  // The conversion runs once for the suite, and all tests of the fixture read the same two
  // documents, so a test must not change them.
  static void SetUpTestSuite() {
    std::string log;
    auto docs = testing::libreoffice_docx(
        {{{kParty, "", kAmount}, "담당: 김민수 48,000,000"}, {{kParty, "", kAmount}, ""}}, log);
    with_header_ = new Bytes(std::move(docs[0]));
    clean_ = new Bytes(std::move(docs[1]));
    log_ = new std::string(std::move(log));
  }
  static void TearDownTestSuite() {
    delete with_header_;
    delete clean_;
    delete log_;
  }
  void SetUp() override {
    // A failed ASSERT here keeps the test body from running on an empty document, and the
    // conversion log is printed as the reason.
    ASSERT_FALSE(with_header_->empty()) << *log_;
    ASSERT_FALSE(clean_->empty()) << *log_;
  }

  // Seals the values' first occurrences in the body.
  static Bytes seal(const Bytes& docx, const std::vector<std::string>& values) {
    auto text = extract_analysis_text(DocFormat::Docx, docx);
    EXPECT_TRUE(text.ok()) << text.error();
    auto sealed = seal_selective(DocFormat::Docx, docx, spans_over(*text, values));
    EXPECT_TRUE(sealed.ok()) << sealed.error();
    // An ASSERT cannot be used in a function that returns a value, so a failed seal is recorded
    // above and an empty file goes back to the caller.
    return sealed.ok() ? *sealed : Bytes{};
  }

  // Owned by the suite: allocated in SetUpTestSuite and deleted in TearDownTestSuite.
  static Bytes* with_header_;
  static Bytes* clean_;
  static std::string* log_;
};
Bytes* SelectiveSealDocx::with_header_ = nullptr;
Bytes* SelectiveSealDocx::clean_ = nullptr;
std::string* SelectiveSealDocx::log_ = nullptr;

TEST_F(SelectiveSealDocx, SealedValuesReadAsTagsAndTheCleanFilePassesTheGate) {
  auto source_text = extract_analysis_text(DocFormat::Docx, *clean_);
  ASSERT_TRUE(source_text.ok()) << source_text.error();
  // Each paragraph with text ends in a newline, while the empty paragraph between the two adds no
  // line of its own.
  EXPECT_EQ(*source_text, kParty + "\n" + kAmount + "\n");

  const std::vector<std::string> values = {"김민수", "900101-1234567", "48,000,000"};
  const Bytes sealed = seal(*clean_, values);
  auto text = extract_analysis_text(DocFormat::Docx, sealed);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            "계약 당사자: [VX:A0000000] (주민번호 [VX:A0000001])\n"
            "계약금 [VX:A0000002]원을 지급한다.\n");

  auto hits = plaintext_residue_check(DocFormat::Docx, sealed, values);
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_TRUE(hits->empty());
  EXPECT_TRUE(residue_gate(DocFormat::Docx, sealed, values).ok());
  // An empty selection seals nothing and leaves nothing behind.
  std::vector<std::string> with_empty = values;
  // A plain substring search finds the empty string in any text, so the gate has to pass over it
  // or it would refuse every file.
  with_empty.push_back("");
  EXPECT_TRUE(residue_gate(DocFormat::Docx, sealed, with_empty).ok());
}

TEST_F(SelectiveSealDocx, GateRefusesValuesLeftInTheHeaderInScanOrder) {
  const std::vector<std::string> values = {"김민수", "900101-1234567", "48,000,000"};
  const Bytes sealed = seal(*with_header_, values);
  // The seal covered only the body, so the header still holds the name and the amount. The number
  // at index 1 stands in the body alone and therefore gives no hit.
  auto hits = plaintext_residue_check(DocFormat::Docx, sealed, values);
  ASSERT_TRUE(hits.ok()) << hits.error();
  const std::vector<ResidueHit> expected = {{"word/header1.xml", "김민수"},
                                            {"word/header1.xml", "48,000,000"}};
  EXPECT_EQ(*hits, expected);
  const auto gate = residue_gate(DocFormat::Docx, sealed, values);
  ASSERT_FALSE(gate.ok());
  // The message is written out in full here, which pins the wording that other tests take from
  // kResidueGateFailed.
  EXPECT_EQ(gate.error(),
            "평문 잔존 게이트 실패 — 봉인 값이 파일 내부에 남아 있습니다: "
            "[\"word/header1.xml ← 김민수\", \"word/header1.xml ← 48,000,000\"]");
}

TEST_F(SelectiveSealDocx, GateRefusesAValueLeftInTheBodyAcrossRuns) {
  // Writer keeps "계약 당사자", ": " and "김민수 " in runs of their own: a chosen value left
  // in place reads in the document although no run holds it whole.
  const std::string unsealed = "당사자: 김민수";
  const Bytes sealed = seal(*clean_, {"48,000,000"});
  auto text = extract_analysis_text(DocFormat::Docx, sealed);
  ASSERT_TRUE(text.ok());
  ASSERT_NE(text->find(unsealed), std::string::npos);
  // The gate searches for whatever values the caller passes, so naming one that was never sealed
  // imitates a seal that missed it.
  const auto gate = residue_gate(DocFormat::Docx, sealed, {"48,000,000", unsealed});
  ASSERT_FALSE(gate.ok());
  EXPECT_EQ(gate.error(),
            std::string(kResidueGateFailed) + "[\"word/document.xml ← " + unsealed + "\"]");
}

TEST(SelectiveSealPdf, GateRefusesAValueKeptInAStreamAndPassesTheCleanFile) {
  for (const bool with_metadata : {false, true}) {
    PdfBuilder b;
    const auto font = b.simple_font();
    namespace pdf = formats::pdf;
    // The content stream is compressed, so the values do not show in the raw bytes of the file;
    // extraction and scan have to decode it first.
    pdf::Dict page{{"Type", pdf::name("Page")},
                   {"Parent", pdf::ref(b.pages_node())},
                   {"MediaBox", pdf::Array{0, 0, 612, 792}},
                   {"Resources", PdfBuilder::fonts({font})},
                   {"Contents", pdf::ref(b.stream("BT /F1 12 Tf 72 720 Td (Customer: Jordan Avery) "
                                                  "Tj 0 -16 Td [(Account ) -40 (4929-1234-5678)] "
                                                  "TJ ET",
                                                  /*flate=*/true))}};
    // The page's own metadata stream, which the seal keeps as it is.
    if (with_metadata) {
      const auto metadata =
          b.writer().add_stream({}, as_bytes("<dc:creator>Jordan Avery</dc:creator>"));
      page.emplace_back("Metadata", pdf::ref(metadata));
    }
    b.add_page(page);
    const Bytes source = b.finish();
    const std::vector<std::string> values = {"Jordan Avery", "4929-1234-5678"};
    auto text = extract_analysis_text(DocFormat::Pdf, source);
    ASSERT_TRUE(text.ok()) << text.error();
    auto sealed = seal_selective(DocFormat::Pdf, source, spans_over(*text, values));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    auto sealed_text = extract_analysis_text(DocFormat::Pdf, *sealed);
    ASSERT_TRUE(sealed_text.ok());
    EXPECT_NE(sealed_text->find("[VX:A0000000]"), std::string::npos) << *sealed_text;
    EXPECT_NE(sealed_text->find("[VX:A0000001]"), std::string::npos) << *sealed_text;

    const auto gate = residue_gate(DocFormat::Pdf, *sealed, values);
    if (!with_metadata) {
      EXPECT_TRUE(gate.ok()) << gate.error();
    } else {
      // The rewrite numbers the objects anew; the stream keeps generation 0.
      auto hits = plaintext_residue_check(DocFormat::Pdf, *sealed, values);
      ASSERT_TRUE(hits.ok());
      // Only the name is in the metadata. The account number was in the page content alone, which
      // the seal has replaced, so one hit remains.
      ASSERT_EQ(hits->size(), 1u);
      const ResidueHit& hit = hits->front();
      EXPECT_TRUE(hit.location.starts_with("스트림 객체 ")) << hit.location;
      EXPECT_TRUE(hit.location.ends_with(" 0")) << hit.location;
      EXPECT_EQ(hit.value, "Jordan Avery");
      ASSERT_FALSE(gate.ok());
      EXPECT_EQ(gate.error(),
                std::string(kResidueGateFailed) + "[\"" + hit.location + " ← Jordan Avery\"]");
    }
    // Before the seal, the page text gives the first hit.
    auto before = plaintext_residue_check(DocFormat::Pdf, source, values);
    ASSERT_TRUE(before.ok());
    ASSERT_FALSE(before->empty());
    EXPECT_EQ(before->front(), (ResidueHit{"페이지 텍스트", "Jordan Avery"}));
  }
}

TEST(SelectiveSealPdf, TheCoverOfAFallenBackSealIsScannedAsAPdf) {
  auto cover = formats::build_locked_pdf("doc_0123456789abcdef");
  ASSERT_TRUE(cover.ok());
  EXPECT_TRUE(residue_gate(DocFormat::Pdf, *cover, {"Jordan Avery"}).ok());
  // The document id is printed on the cover page, so finding it proves that the cover's text is
  // read. The pass above would also come from a scan that read nothing.
  const auto named = residue_gate(DocFormat::Pdf, *cover, {"doc_0123456789abcdef"});
  ASSERT_FALSE(named.ok());
  EXPECT_NE(named.error().find("페이지 텍스트 ← doc_0123456789abcdef"), std::string::npos);
}

TEST(SelectiveSeal, OtherKindsHaveNoAnalysisTextNoSealAndNoScan) {
  const Bytes lock_text = to_bytes("VANTROPE-LOCKED\nDOCUMENT=doc_1\nFORMAT=xlsx\nsecret\n");
  for (const DocFormat kind : {DocFormat::Xls, DocFormat::Xlsx, DocFormat::Csv, DocFormat::Ppt,
                               DocFormat::Pptx, DocFormat::Hwp, DocFormat::Hwpx}) {
    const auto text = extract_analysis_text(kind, lock_text);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "이 형식은 의미 조각 분석 대신 전체 문서 암호화를 사용합니다");
    const auto sealed = seal_selective(kind, lock_text, {{0, 1, "[VX:00000000]"}});
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error(), "이 형식은 선택 봉인을 지원하지 않습니다");
    // The value is plainly in the bytes, yet the scan succeeds with no hits. For these kinds an
    // empty result means that nothing was searched, not that the value is absent.
    const auto hits = plaintext_residue_check(kind, lock_text, {"secret"});
    ASSERT_TRUE(hits.ok());
    EXPECT_TRUE(hits->empty());
  }
  // Sizes are in UTF-8 bytes: the first message has 25 syllables of three bytes and 9 spaces,
  // which makes 84; the second has 17 and 5, which makes 56.
  EXPECT_EQ(kNoAnalysisText.size(), 84u);
  EXPECT_EQ(kNoSelectiveSeal.size(), 56u);
}

TEST(SelectiveSeal, FailuresOfTheFormatsComeAsTheirDisplayText) {
  auto writer = core::ZipWriter::create();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->add("word/other.xml", to_bytes("<x/>"), {}).ok());
  auto no_document = writer->finish();
  ASSERT_TRUE(no_document.ok());
  const std::string missing =
      "형식 오류: word/document.xml이 없습니다. DOCX 파일이 맞는지 확인하세요.";
  EXPECT_EQ(extract_analysis_text(DocFormat::Docx, *no_document).error(), missing);
  // Even an empty span list needs a readable document, so the seal reports the missing part
  // instead of returning the input.
  EXPECT_EQ(seal_selective(DocFormat::Docx, *no_document, {}).error(), missing);

  const Bytes not_a_file = to_bytes("plain bytes");
  EXPECT_TRUE(extract_analysis_text(DocFormat::Docx, not_a_file).error().starts_with("ZIP 오류: "));
  EXPECT_TRUE(plaintext_residue_check(DocFormat::Docx, not_a_file, {"x"})
                  .error()
                  .starts_with("ZIP 오류: "));
  EXPECT_TRUE(extract_analysis_text(DocFormat::Pdf, not_a_file)
                  .error()
                  .starts_with("형식 오류: PDF 파싱 실패: "));
  // The gate passes on a failure of the scan itself; a file that cannot be parsed must not count
  // as free of the values.
  const auto gate = residue_gate(DocFormat::Pdf, not_a_file, {"x"});
  ASSERT_FALSE(gate.ok());
  EXPECT_TRUE(gate.error().starts_with("형식 오류: PDF 파싱 실패: ")) << gate.error();
}

TEST(ResidueGateMessage, QuotesEachHitAndEscapesWhatDoesNotPrint) {
  const struct {
    std::string value, shown;
  } cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir", "C:\\\\dir"},
      {"a\tb\rc\nd", "a\\tb\\rc\\nd"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {"\u00a0\u2028\u2029\u3000", "\\u{a0}\\u{2028}\\u{2029}\\u{3000}"},  // separators
      {"a\u200bb\u00adc\ufeff", "a\\u{200b}b\\u{ad}c\\u{feff}"},           // format characters
      {"\ue000\U0010ffff", "\\u{e000}\\u{10ffff}"},                        // private use
      {"\u0378", "\\u{378}"},                                              // unassigned
      {"김민수 48,000,000원", "김민수 48,000,000원"},
      {"e\u0301 ✓ 😀 ' ←", "e\u0301 ✓ 😀 ' ←"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(residue_gate_message({{"word/document.xml", c.value}}),
              std::string(kResidueGateFailed) + "[\"word/document.xml ← " + c.shown + "\"]")
        << c.shown;
  }
  // Hits keep the order they were given in, and one pair of quotes encloses both location and
  // value.
  EXPECT_EQ(
      residue_gate_message({{"페이지 텍스트", "x"}, {"스트림 객체 7 0", "\"y\""}}),
      std::string(kResidueGateFailed) + "[\"페이지 텍스트 ← x\", \"스트림 객체 7 0 ← \\\"y\\\"\"]");
  // The function only formats: with no hits it still yields the failure text with an empty list,
  // so the decision to refuse lies with the gate.
  EXPECT_EQ(residue_gate_message({}), std::string(kResidueGateFailed) + "[]");
}

TEST(RiskGroup, ComparesTheLabelsByteForByte) {
  // Only the two exact labels rise above group 1. Nothing is trimmed or translated, so an added
  // space or newline is enough to drop a label to 1.
  const struct {
    std::string risk;
    std::uint32_t group;
  } cases[] = {{"매우높음", 3}, {"높음", 2}, {"높음 ", 1}, {" 높음", 1},     {"매우 높음", 1},
               {"낮음", 1},     {"high", 1}, {"", 1},      {"매우높음\n", 1}};
  for (const auto& c : cases) EXPECT_EQ(risk_group(c.risk), c.group) << c.risk;
  // The labels map to 2, 1, 3, 2; the result is sorted and holds each group once.
  EXPECT_EQ(document_groups({"높음", "보통", "매우높음", "높음"}),
            (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(document_groups({"매우높음", "매우높음"}), (std::vector<std::uint32_t>{3}));
  // No labels give no groups, whereas a single empty label would give group 1.
  EXPECT_TRUE(document_groups({}).empty());
}

}  // namespace
}  // namespace vantrope::desktop
