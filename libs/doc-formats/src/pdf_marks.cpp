/*
 * Draws a text over the pages of a PDF, optionally after putting sealed spans back. The text is
 * reduced to ASCII and encoded once as content operators; then each page gets its own resources
 * with the mark's font and opacity added, and a new content stream after its existing ones. The
 * font and opacity objects are shared by the pages, while dictionaries and arrays that other pages
 * may use are copied before they change. A failure at any step returns an error and no bytes.
 */
#include "vantrope/doc-formats/pdf_marks.hpp"

#include <utility>

#include "pdf_qpdf.hpp"
#include "pdf_texts.hpp"
#include "vantrope/doc-formats/pdf_content.hpp"
#include "vantrope/doc-formats/pdf_spans.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::formats {
namespace {

using pdf_detail::format_error;

// qpdf keys carry the leading slash and operands do not: without it, these must equal the names
// that mark_operations gives to Tf and gs.
constexpr const char* kFontResource = "/VXWatermark";
constexpr const char* kOpacityResource = "/VXWatermarkOpacity";

CoreError prefixed(std::string_view prefix, const std::string& detail) {
  return format_error(std::string(prefix) + detail);
}

PdfOperation op(std::string name, std::vector<PdfOperand> operands = {}) {
  return PdfOperation{std::move(name), std::move(operands)};
}

PdfOperand real(const char* written) { return PdfOperand::real_value(written); }
PdfOperand integer(std::int64_t v) { return PdfOperand::integer_value(v); }

// The marks drawn over one page: grey at 0.55, 14 % opaque, three lines rising at 45 degrees
// and a footer line in the page's default coordinates.
std::vector<PdfOperation> mark_operations(const std::string& w) {
  // The q here and the Q at the end keep the grey and the opacity from reaching content that may
  // follow.
  std::vector<PdfOperation> ops{op("q"), op("g", {real("0.55")}),
                                op("gs", {PdfOperand::name("VXWatermarkOpacity")})};
  for (std::int64_t y : {155, 385, 615}) {
    ops.push_back(op("BT"));
    ops.push_back(op("Tf", {PdfOperand::name("VXWatermark"), integer(10)}));
    // 0.707 is about the cosine and sine of 45 degrees, so the first four numbers turn the text
    // and the last two place its start, at x 35 and height y.
    ops.push_back(op("Tm", {real("0.707"), real("0.707"), real("-0.707"), real("0.707"),
                            integer(35), integer(y)}));
    ops.push_back(op("Tj", {PdfOperand::string(w)}));
    ops.push_back(op("ET"));
  }
  ops.push_back(op("BT"));
  ops.push_back(op("Tf", {PdfOperand::name("VXWatermark"), integer(7)}));
  ops.push_back(
      op("Tm", {integer(1), integer(0), integer(0), integer(1), integer(20), integer(18)}));
  ops.push_back(op("Tj", {PdfOperand::string(w)}));
  ops.push_back(op("ET"));
  ops.push_back(op("Q"));
  return ops;
}

// A direct copy of `entry` when it is (or names) a dictionary, else an empty dictionary.
QPDFObjectHandle dictionary_copy(QPDFObjectHandle entry) {
  // The copy is shallow: replacing a key in it leaves the source dictionary as it was, but the
  // values still lead to the same objects.
  if (entry.isDictionary()) return entry.shallowCopy();
  return QPDFObjectHandle::newDictionary();
}

// The page's own copy of the resources it uses: the first Resources on its Parent chain that is
// a dictionary or a reference. Shared resource objects stay untouched.
Result<QPDFObjectHandle, std::string> base_resources(QPDFObjectHandle page) {
  VX_TRY_ASSIGN(chain, pdf_detail::parent_chain(page));
  for (auto& node : chain) {
    auto resources = node.getKey("/Resources");
    // A reference that does not lead to a dictionary also ends the search, and gives an empty
    // dictionary.
    if (resources.isDictionary() || resources.isIndirect()) return dictionary_copy(resources);
  }
  return QPDFObjectHandle::newDictionary();
}

void append_content(QPDFObjectHandle page, QPDFObjectHandle stream) {
  auto contents = page.getKey("/Contents");
  auto array = QPDFObjectHandle::newArray();
  if (contents.isArray()) {
    // A referenced array may be shared with other pages: this page gets a copy of its items.
    for (auto& item : contents.aitems()) array.appendItem(item);
  } else if (contents.isIndirect()) {
    // A single stream stays as it is and becomes the first item; a page without Contents ends up
    // with the marks alone.
    array.appendItem(contents);
  }
  // Content streams are painted in order, so the marks must come last to lie over the page.
  array.appendItem(stream);
  page.replaceKey("/Contents", array);
}

}  // namespace

std::string ascii_watermark_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // decode_at moves i forward, which is why the loop has no step of its own. A character gives
    // one byte, so a two-byte letter becomes a single '?'.
    char32_t c = utf8::decode_at(text, i);
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

CoreResult<Bytes> watermark_pdf(ByteView pdf, std::string_view text) {
  auto loaded = pdf_detail::load(pdf);
  if (!loaded.ok()) return err(prefixed(pdf_texts::kMarkParseFailed, loaded.error()));
  auto& qpdf = loaded->impl().qpdf;

  QPDFObjectHandle font;
  QPDFObjectHandle opacity;
  try {
    auto font_dict = QPDFObjectHandle::newDictionary();
    font_dict.replaceKey("/Type", QPDFObjectHandle::newName("/Font"));
    font_dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Type1"));
    font_dict.replaceKey("/BaseFont", QPDFObjectHandle::newName("/Helvetica-Bold"));
    font = qpdf.makeIndirectObject(font_dict);
    auto state = QPDFObjectHandle::newDictionary();
    state.replaceKey("/Type", QPDFObjectHandle::newName("/ExtGState"));
    state.replaceKey("/CA", QPDFObjectHandle::newReal("0.14"));
    // CA applies to strokes and ca to fills; the marks are filled text, which takes its opacity
    // from ca.
    state.replaceKey("/ca", QPDFObjectHandle::newReal("0.14"));
    opacity = qpdf.makeIndirectObject(state);
  } catch (const std::exception& e) {
    return err(prefixed(pdf_texts::kMarkPageUpdateFailed, pdf_detail::describe(e)));
  }

  auto marks = encode_pdf_content(mark_operations(ascii_watermark_text(text)));
  if (!marks.ok()) return err(prefixed(pdf_texts::kMarkEncodeFailed, marks.error()));

  auto pages = pdf_detail::pages(qpdf);
  if (!pages.ok()) return err(prefixed(pdf_texts::kMarkPageUpdateFailed, pages.error()));
  for (auto& page : *pages) {
    if (!page.isDictionary()) {
      return err(prefixed(pdf_texts::kMarkPageUpdateFailed, "page object is not a dictionary"));
    }
    auto base = base_resources(page);
    if (!base.ok()) return err(prefixed(pdf_texts::kMarkResourcesUnavailable, base.error()));
    try {
      // The page's existing fonts and states stay in the copies, since its own content still
      // selects them by name.
      auto fonts = dictionary_copy(base->getKey("/Font"));
      fonts.replaceKey(kFontResource, font);
      base->replaceKey("/Font", fonts);
      auto states = dictionary_copy(base->getKey("/ExtGState"));
      states.replaceKey(kOpacityResource, opacity);
      base->replaceKey("/ExtGState", states);
      page.replaceKey("/Resources", *base);
    } catch (const std::exception& e) {
      return err(prefixed(pdf_texts::kMarkPageUpdateFailed, pdf_detail::describe(e)));
    }
    try {
      append_content(page, qpdf.newStream(*marks));
    } catch (const std::exception& e) {
      return err(prefixed(pdf_texts::kMarkAttachFailed, pdf_detail::describe(e)));
    }
  }

  auto bytes = pdf_detail::write(qpdf);
  if (!bytes.ok()) return err(prefixed(pdf_texts::kMarkSaveFailed, bytes.error()));
  return std::move(bytes).value();
}

CoreResult<Bytes> restore_pdf_and_watermark(ByteView pdf, const std::vector<SealSpan>& spans,
                                            std::string_view text) {
  // The spans are applied to the document as it was passed in; watermark_pdf rewrites the whole
  // file, so it has to come second.
  VX_TRY_ASSIGN(restored, apply_pdf_spans(pdf, spans, ReplacementChecks::Unchecked));
  return watermark_pdf(restored, text);
}

}  // namespace vantrope::formats
