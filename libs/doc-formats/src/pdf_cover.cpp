/*
 * Builds two one-page PDFs from fixed text: a cover that tells the reader a document is locked and
 * gives its ID, and a sample agreement. Each builder reserves the page tree root, adds fonts and
 * resources, writes its text as content operators and passes the object numbers to a shared last
 * step. That step adds the page and the catalog and turns a writer failure into a format error.
 * The root has to be reserved first, because the page refers to it before its dictionary is set.
 */
#include "vantrope/doc-formats/pdf_cover.hpp"

#include "vantrope/doc-formats/pdf_writer.hpp"

namespace vantrope::formats {
namespace {

constexpr std::string_view kCoverSaveFailed = "PDF 잠금 표지 저장 실패: ";
constexpr std::string_view kSampleSaveFailed = "PDF 저장 실패: ";

struct CoverLine {
  // A key of the Font resources made in build_locked_pdf, F1 or F2; the Tf operator finds the font
  // by it.
  std::string_view font;
  int size;
  std::string_view text;
};

// Every line is 42 points below the one before it, whatever its size.
constexpr CoverLine kCoverLines[] = {
    {"F2", 24, "VANTROPE"},
    {"F2", 18, "DOCUMENT LOCKED"},
    {"F1", 11, "The original document is encrypted and is not contained in this PDF."},
    {"F1", 11, "Open it through Vantrope for an authenticated human view."},
    {"F1", 11, "AI-purpose key requests are denied by the policy server."},
    {"F1", 9, "Document ID: "},
};

// One content operation per line: operands, then the operator.
void op(std::string& out, std::string_view operands, std::string_view op) {
  out += operands;
  out += ' ';
  out += op;
  out += '\n';
}

// The dictionary has no widths, descriptor or font program: Helvetica and Helvetica-Bold are among
// the standard 14 fonts, which PDF readers supply themselves.
pdf::Dict font(std::string_view base) {
  return {
      {"Type", pdf::name("Font")}, {"Subtype", pdf::name("Type1")}, {"BaseFont", pdf::name(base)}};
}

// The shared frame: page tree root at 1 holding the media box and the resources, then the
// catalog last.
CoreResult<Bytes> finish_one_page(pdf::Writer& w, std::uint32_t root, std::uint32_t resources,
                                  std::uint32_t contents, std::string_view failure) {
  const std::uint32_t page = w.add(pdf::Dict{
      {"Type", pdf::name("Page")}, {"Parent", pdf::ref(root)}, {"Contents", pdf::ref(contents)}});
  // The page has no Resources or MediaBox of its own and inherits both from this node. 612 by 792
  // points is 8.5 by 11 inches.
  w.set(root, pdf::Dict{{"Type", pdf::name("Pages")},
                        {"Kids", pdf::Array{pdf::ref(page)}},
                        {"Count", 1},
                        {"Resources", pdf::ref(resources)},
                        {"MediaBox", pdf::Array{0, 0, 612, 792}}});
  w.set_root(pdf::ref(w.add(pdf::Dict{{"Type", pdf::name("Catalog")}, {"Pages", pdf::ref(root)}})));
  auto bytes = w.finish();
  if (!bytes.ok()) return err(CoreError::format(std::string(failure) + bytes.error()));
  return std::move(bytes).value();
}

}  // namespace

CoreResult<Bytes> build_locked_pdf(std::string_view document_id) {
  pdf::Writer w("1.5");
  const std::uint32_t root = w.reserve();
  const std::uint32_t regular = w.add(font("Helvetica"));
  const std::uint32_t bold = w.add(font("Helvetica-Bold"));
  const std::uint32_t resources =
      w.add(pdf::Dict{{"Font", pdf::Dict{{"F1", pdf::ref(regular)}, {"F2", pdf::ref(bold)}}}});

  std::string content = "BT\n";
  op(content, "54 700", "Td");
  constexpr std::size_t n = std::size(kCoverLines);
  for (std::size_t i = 0; i < n; ++i) {
    const CoverLine& line = kCoverLines[i];
    op(content, "/" + std::string(line.font) + " " + std::to_string(line.size), "Tf");
    std::string text(line.text);
    // The ID completes the last entry, so its label must stay at the end of kCoverLines.
    if (i == n - 1) text += document_id;
    op(content, pdf::literal_string(text), "Tj");
    // Td moves from the start of the current line, so six lines beginning at 700 end at 700 - 5 *
    // 42 = 490. No move follows the last one.
    if (i + 1 < n) op(content, "0 -42", "Td");
  }
  content += "ET";
  const std::uint32_t contents = w.add_stream({}, as_bytes(content));
  return finish_one_page(w, root, resources, contents, kCoverSaveFailed);
}

// The list is built on the first call and the same object is returned from then on, so callers may
// keep the reference.
const std::vector<std::string>& sample_pdf_lines() {
  // Every person, company, number and address here is made up.
  static const std::vector<std::string> lines = {
      "SERVICE AGREEMENT",
      "This agreement is made between Harbor Quill Systems Inc. (the \"Client\"), represented by",
      "its CEO Daniel Mercer, and Olivia Brandt (the \"Contractor\"), SSN 514-27-8390.",
      "1. Scope: the Contractor shall redesign and maintain the Client's reporting portal.",
      "2. Fee: the total fee is USD 48,500 excluding VAT, which the Client shall pay in full",
      "   no later than June 30, 2025.",
      "3. Term: this agreement is effective from March 1, 2025 to February 28, 2026.",
      "4. Termination: the Contractor may terminate this agreement if payment is delayed by",
      "   more than 30 days, subject to a 14-day cure period after written notice.",
      "5. Confidentiality: neither party shall disclose the other's confidential information.",
      "6. Interest: late payments accrue interest at 12% per year until paid in full.",
      "Contact: olivia.brandt@example.com, +1-202-555-0147, account no. 004-118-552901.",
      "Signed March 1, 2025. Client: Daniel Mercer ________ Contractor: Olivia Brandt ________",
  };
  return lines;
}

CoreResult<Bytes> build_sample_pdf() {
  pdf::Writer w("1.5");
  const std::uint32_t root = w.reserve();
  const std::uint32_t regular = w.add(font("Helvetica"));
  const std::uint32_t resources = w.add(pdf::Dict{{"Font", pdf::Dict{{"F1", pdf::ref(regular)}}}});

  std::string content = "BT\n";
  op(content, "/F1 11", "Tf");
  op(content, "50 760", "Td");
  for (const auto& line : sample_pdf_lines()) {
    op(content, pdf::literal_string(line), "Tj");
    // Thirteen lines from 760 in steps of 18 put the last baseline at 544; the move after it shows
    // nothing.
    op(content, "0 -18", "Td");
  }
  content += "ET";
  const std::uint32_t contents = w.add_stream({}, as_bytes(content));
  return finish_one_page(w, root, resources, contents, kSampleSaveFailed);
}

}  // namespace vantrope::formats
