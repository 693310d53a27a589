/*
 * Takes the analysis text out of a DOCX or PDF, writes the replacements into the source, and scans
 * the sealed bytes for the chosen values. Each step picks its path by kind: a DOCX has its
 * document XML read, changed and put back into the package, while a PDF is handed over whole. The
 * scan reads only the sealed bytes and the values, so residue_gate has to be given the result of
 * the sealing, not the source. Errors of the format library leave here as display texts.
 */
#include "sealing/selective_seal.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/doc-formats/pdf_spans.hpp"
#include "vantrope/doc-formats/pdf_text.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::desktop {

namespace {

template <class T>
Result<T> display_error(formats::CoreResult<T>&& result) {
  if (!result.ok()) return err(result.error().display());
  return std::move(result).value();
}

// Letters, marks, numbers, punctuation, symbols and the blank print as they are; controls,
// format characters, private use, unassigned code points and the other separators do not.
bool is_printable(char32_t c) {
  // Compiled once, on the first call, and then shared; a const RE2 may be matched from several
  // threads at once.
  static const re2::RE2 printable(R"([\p{L}\p{M}\p{N}\p{P}\p{S} ])");
  std::string one;
  utf8::append(one, c);
  return re2::RE2::FullMatch(one, printable);
}

void append_hex(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  out += "\\u{" + digits + "}";
}

}  // namespace

Result<std::string> extract_analysis_text(DocFormat kind, ByteView bytes) {
  switch (kind) {
    case DocFormat::Docx: {
      auto xml = formats::read_document_xml(bytes);
      if (!xml.ok()) return err(xml.error().display());
      return formats::extract_docx_text(*xml).text;
    }
    case DocFormat::Pdf:
      return display_error(formats::extract_pdf_text(bytes));
    default:
      return err(std::string(kNoAnalysisText));
  }
}

Result<Bytes> seal_selective(DocFormat kind, ByteView source,
                             const std::vector<formats::SealSpan>& spans) {
  switch (kind) {
    case DocFormat::Docx: {
      auto xml = formats::read_document_xml(source);
      if (!xml.ok()) return err(xml.error().display());
      // The spans refer to the text extracted from this same source, so they fit only the bytes
      // that were analysed.
      auto sealed_xml = formats::apply_docx_spans(*xml, spans);
      if (!sealed_xml.ok()) return err(sealed_xml.error().display());
      return display_error(formats::replace_document_xml(source, *sealed_xml));
    }
    case DocFormat::Pdf:
      return display_error(formats::apply_pdf_spans(source, spans));
    default:
      return err(std::string(kNoSelectiveSeal));
  }
}

Result<std::vector<ResidueHit>> plaintext_residue_check(DocFormat kind, ByteView sealed,
                                                        const std::vector<std::string>& values) {
  // The empty text stands in every part; reporting it would refuse every such seal while
  // nothing of the document remains.
  std::vector<std::string> sought;
  for (const std::string& value : values)
    if (!value.empty()) sought.push_back(value);
  std::vector<ResidueHit> hits;
  switch (kind) {
    case DocFormat::Docx: {
      auto found = formats::docx_residual_hits(sealed, sought);
      if (!found.ok()) return err(found.error().display());
      // The two formats name the place of a hit differently, entry here and place for a PDF; both
      // become the location.
      for (auto& hit : *found) hits.push_back({std::move(hit.entry), std::move(hit.value)});
      break;
    }
    case DocFormat::Pdf: {
      auto found = formats::pdf_residual_hits(sealed, sought);
      if (!found.ok()) return err(found.error().display());
      for (auto& hit : *found) hits.push_back({std::move(hit.place), std::move(hit.value)});
      break;
    }
    // Other kinds are not scanned, so their empty list looks the same as that of a file without
    // residue.
    default:
      break;
  }
  return hits;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  // decode_at moves `at` past the character it read; the loop has no other step forward.
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = utf8::decode_at(text, at);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_printable(c)) {
          utf8::append(out, c);
        } else {
          append_hex(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string residue_gate_message(const std::vector<ResidueHit>& hits) {
  std::string out(kResidueGateFailed);
  out += '[';
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += ", ";
    // Location, arrow and value are quoted as one text, so a quote or comma inside a value can't
    // be taken for the list's own. Hits x in a and y in b give ["a ← x", "b ← y"].
    out += quoted_text(hits[i].location + std::string(kResidueArrow) + hits[i].value);
  }
  out += ']';
  return out;
}

Result<void> residue_gate(DocFormat kind, ByteView sealed, const std::vector<std::string>& values) {
  // A scan that fails returns its error from here, so a file that could not be scanned does not
  // pass the gate.
  VX_TRY_ASSIGN(hits, plaintext_residue_check(kind, sealed, values));
  if (!hits.empty()) return err(residue_gate_message(hits));
  return {};
}

std::uint32_t risk_group(std::string_view risk) {
  if (risk == kRiskVeryHigh) return 3;
  if (risk == kRiskHigh) return 2;
  return 1;
}

std::vector<std::uint32_t> document_groups(const std::vector<std::string>& risks) {
  std::vector<std::uint32_t> groups;
  for (const std::string& risk : risks) groups.push_back(risk_group(risk));
  // unique drops only equal neighbours, so the sort has to come first: 3, 1, 3 becomes 1, 3, 3 and
  // then 1, 3. No risks give no groups.
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

}  // namespace vantrope::desktop
