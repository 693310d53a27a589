// PDF text for the selective seal: the font-aware extracted text, the font-free layout of the
// string operands that span sealing rewrites, and the residual scan after a seal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrope/doc-formats/error.hpp"
#include "vantrope/doc-formats/pdf_content.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::formats {

// A PDF loaded into memory. Every call that takes one works on it alone; it holds its own copy
// of the bytes it was loaded from.
class PdfDocument {
 public:
  class Impl;
  explicit PdfDocument(std::unique_ptr<Impl> impl);
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Fails with "PDF 파싱 실패: " and the PDF library's description.
Result<PdfDocument, CoreError> load_pdf_document(ByteView pdf);

// A ToUnicode map may describe up to 2^64 codes in one line; beyond this many entries produced
// by one map, or this many by all the maps of one document, the font is refused.
inline constexpr std::size_t kMaxCharMapEntries = std::size_t{1} << 17;
inline constexpr std::size_t kMaxCharMapEntriesPerDocument = std::size_t{1} << 21;

// Character codes (bytes) to their UTF-8 text. Entries are gathered with `add` and sorted once
// by `freeze`, where a later entry for a code replaces an earlier one; `find` needs a frozen map.
// A sorted array keeps a map of a hundred thousand entries to one allocation.
class PdfCharMap {
 public:
  void add(std::string code, std::string text);
  void freeze();
  const std::string* find(std::string_view code) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// How the strings shown with one font become text.
struct PdfFontDecoder {
  std::vector<std::size_t> code_lengths{1};  // ascending, no duplicates, never empty
  PdfCharMap char_map;                       // from the font's ToUnicode map
  bool latin1_fallback = true;               // false exactly for Type0 fonts
};

// The decoder that a font without a readable ToUnicode map gets.
PdfFontDecoder default_font_decoder(bool type0);

// Reads a ToUnicode character map (the stream's decoded text). Fails with the font-mapping
// refusal when the map produces more than kMaxCharMapEntries entries.
Result<PdfFontDecoder, CoreError> parse_to_unicode_map(std::string_view cmap, bool type0);

// Appends the text of one string's bytes; without a decoder every byte is read as Latin-1.
void decode_pdf_string(const PdfFontDecoder* decoder, std::string_view bytes, std::string& out);

// Appends the text of a text-showing operation's operands (strings, arrays of strings and
// numbers, a space for a number below -100).
void decode_text_operands(const PdfFontDecoder* decoder, std::span<const PdfOperand> operands,
                          std::string& out);

// The collapsed text of all pages; refuses a PDF whose fonts cannot be read safely.
Result<std::string, CoreError> extract_pdf_text(ByteView pdf);

// The raw text of all pages, with line breaks.
Result<std::string, CoreError> walk_pdf_page_text(PdfDocument& doc);

// White space removed at both ends and runs of it turned into one space.
std::string collapse_whitespace(std::string_view text);

struct PdfObjectId {
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
  friend bool operator==(const PdfObjectId&, const PdfObjectId&) = default;
};

enum class PdfSegmentKind {
  LastOperand,   // the last operand of Tj, ' or "
  ArrayElement,  // a string element of the array operand of TJ
};

struct PdfTextSegment {
  PdfSegmentKind kind = PdfSegmentKind::LastOperand;
  std::size_t element_index = 0;  // ArrayElement only: index in the array, numbers counted
  std::string text;               // the string's bytes read as Latin-1
  PdfObjectId page_id;
  std::size_t operation_index = 0;
  std::size_t start = 0;  // in the layout text
  std::size_t end = 0;    // exclusive
};

struct PdfPageContent {
  PdfObjectId page_id;
  std::vector<PdfOperation> operations;
};

struct PdfTextLayout {
  std::string text;
  std::vector<PdfTextSegment> segments;
  std::vector<PdfPageContent> pages;
};

// The font-free reading of every page's string operands.
Result<PdfTextLayout, CoreError> build_pdf_text_layout(PdfDocument& doc);

// The text that a Form XObject shows where a page draws it (from the page's content or an
// annotation's appearance, nested forms too), read as a page's own text is: through the fonts
// of its resources (the drawing page's or form's when it has none), kerning and hex strings
// decoded, white space collapsed. One entry per form and the resources it was read with.
struct PdfFormText {
  PdfObjectId form;
  std::string text;
};

// Forms that cannot be read are passed over: their bytes are all that can be scanned of them.
std::vector<PdfFormText> pdf_form_texts(PdfDocument& doc);

struct PdfResidualHit {
  // "페이지 텍스트", "스트림 객체 <number> <generation>", "문자열 객체 <number> <generation>",
  // "트레일러의 문자열 객체" or "확인할 수 없는 스트림 객체 <number> <generation>"
  std::string place;
  std::string value;
};

// Where the given values can still be read: the layout text first, then every stream object
// (decoded, else as stored) and the text of the forms that pages draw (at the form's stream
// object); after those the strings that objects and the trailer hold, and
// the streams that could not be decoded: general filters in front of image codecs are undone
// and read, and any other such stream, which cannot be checked, is a hit for every non-empty
// value not found in its stored bytes.
Result<std::vector<PdfResidualHit>, CoreError> pdf_residual_hits(
    ByteView pdf, const std::vector<std::string>& values);

// Each byte becomes the character of the same code.
std::string latin1_to_text(std::string_view bytes);
// Pairs of bytes, big-endian; an odd last byte is ignored, an unpaired surrogate gives U+FFFD.
std::string utf16be_to_text(std::string_view bytes);
// Two hexadecimal digits a byte; a bad pair gives no byte.
std::string hex_to_bytes(std::string_view hex);

}  // namespace vantrope::formats
