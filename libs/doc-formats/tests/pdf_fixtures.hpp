// Small PDFs made in memory for the PDF tests, and the real tools that read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrope/doc-formats/pdf_text.hpp"
#include "vantrope/doc-formats/pdf_writer.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/tools.hpp"

namespace vantrope::formats::pdf_fixture {

namespace pdf = vantrope::formats::pdf;

// GCC 12 reports moves of the writer's variant values as possibly uninitialized; they are not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Builds a document page by page: every page hangs under one Pages node unless told otherwise.
class PdfBuilder {
 public:
  PdfBuilder() : pages_(writer_.reserve()) {}

  std::uint32_t pages_node() const { return pages_; }
  pdf::Writer& writer() { return writer_; }

  // A simple font; with `to_unicode` it carries that character map as its ToUnicode stream.
  std::uint32_t simple_font(std::optional<std::string> to_unicode = {}) {
    return font("Type1", "Helvetica", std::move(to_unicode));
  }
  std::uint32_t type0_font(std::optional<std::string> to_unicode = {}) {
    return font("Type0", "NotoSansCJK", std::move(to_unicode));
  }
  std::uint32_t font(const std::string& subtype, const std::string& base,
                     std::optional<std::string> to_unicode) {
    pdf::Dict dict{{"Type", pdf::name("Font")},
                   {"Subtype", pdf::name(subtype)},
                   {"BaseFont", pdf::name(base)}};
    if (to_unicode) dict.emplace_back("ToUnicode", pdf::ref(stream(*to_unicode)));
    return writer_.add(dict);
  }

  std::uint32_t stream(const std::string& data, bool flate = false) {
    if (flate) return writer_.add_flate_stream({}, as_bytes(data)).value();
    return writer_.add_stream({}, as_bytes(data));
  }

  // Resources naming the given fonts F1, F2, ... in order.
  static pdf::Dict fonts(const std::vector<std::uint32_t>& font_refs) {
    pdf::Dict entries;
    for (std::size_t i = 0; i < font_refs.size(); ++i) {
      entries.emplace_back("F" + std::to_string(i + 1), pdf::ref(font_refs[i]));
    }
    return pdf::Dict{{"Font", entries}};
  }

  // A page whose Contents is one reference (one stream) or an array (several streams).
  // Resources are left out when `resources` is empty.
  std::uint32_t page(const std::vector<std::string>& contents, const pdf::Dict& resources = {},
                     bool flate = false) {
    pdf::Dict dict{{"Type", pdf::name("Page")},
                   {"Parent", pdf::ref(pages_)},
                   {"MediaBox", pdf::Array{0, 0, 612, 792}}};
    if (!resources.empty()) dict.emplace_back("Resources", resources);
    if (contents.size() == 1) {
      dict.emplace_back("Contents", pdf::ref(stream(contents[0], flate)));
    } else if (!contents.empty()) {
      pdf::Array refs;
      for (const auto& c : contents) refs.push_back(pdf::ref(stream(c, flate)));
      dict.emplace_back("Contents", refs);
    }
    return add_page(dict);
  }

  std::uint32_t add_page(const pdf::Dict& dict) {
    auto number = writer_.add(dict);
    kids_.push_back(pdf::ref(number));
    return number;
  }

  // Finishes with the default Pages node, or `pages_dict` instead when given.
  Bytes finish(std::optional<pdf::Dict> pages_dict = {}) {
    pdf::Dict pages =
        pages_dict.value_or(pdf::Dict{{"Type", pdf::name("Pages")},
                                      {"Kids", kids_},
                                      {"Count", static_cast<std::int64_t>(kids_.size())}});
    writer_.set(pages_, pages);
    auto catalog =
        writer_.add(pdf::Dict{{"Type", pdf::name("Catalog")}, {"Pages", pdf::ref(pages_)}});
    writer_.set_root(pdf::ref(catalog));
    return writer_.finish().value();
  }

  const pdf::Array& kids() const { return kids_; }

 private:
  pdf::Writer writer_{"1.4"};
  std::uint32_t pages_;
  pdf::Array kids_;
};

#pragma GCC diagnostic pop

// One page showing `content` with font F1 (a simple font without a character map).
inline Bytes one_page_pdf(const std::string& content, bool flate = false) {
  PdfBuilder b;
  auto f = b.simple_font();
  b.page({content}, PdfBuilder::fonts({f}), flate);
  return b.finish();
}

// The document's text as our extraction reads it, or the error in its place.
inline std::string text_of(const Bytes& pdf_bytes) {
  auto text = extract_pdf_text(pdf_bytes);
  return text.ok() ? *text : "<error: " + text.error().detail() + ">";
}

// The real tools' views of PDF bytes, for checks that our output reads as we meant.
using vantrope::testing::pdftotext;
using vantrope::testing::qpdf_check;

}  // namespace vantrope::formats::pdf_fixture
