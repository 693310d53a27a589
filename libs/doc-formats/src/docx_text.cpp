#include "vantrope/doc-formats/docx_text.hpp"

#include <charconv>
#include <iterator>
#include <optional>

#include "office_package.hpp"
#include "vantrope/seal-core/zip_archive.hpp"
#include "vantrope/support/utf8.hpp"
#include "xml_markup.hpp"

namespace vantrope::formats {
namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr std::string_view kNoDocumentPart =
    "word/document.xml이 없습니다. DOCX 파일이 맞는지 확인하세요.";
constexpr std::string_view kNotUtf8 = "document.xml이 UTF-8이 아닙니다";

// Finds the first occurrence of a byte at or after a position. Queries come in ascending
// order, so the last answer is reused while it still lies ahead: scanning stays linear even
// for text full of unterminated tags or references.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, char wanted) : text_(text), wanted_(wanted) {}

  std::size_t find(std::size_t from) {
    if (!valid_ || cached_ < from || cached_from_ > from) {
      cached_ = text_.find(wanted_, from);
      cached_from_ = from;
      valid_ = true;
    }
    return cached_;
  }

 private:
  std::string_view text_;
  char wanted_;
  std::size_t cached_ = 0;
  std::size_t cached_from_ = 0;
  bool valid_ = false;
};

// Length of the Unicode white-space character at `at`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  std::size_t next = at;
  char32_t c = utf8::decode_at(text, next);
  if (c == U'\uFFFD' || !utf8::is_white_space(c)) return 0;
  return next - at;
}

enum class MatchKind { SelfClosingRun, Run, ParagraphEnd };

struct Match {
  MatchKind kind;
  std::size_t end;  // one past the match
  std::size_t content_start = 0;
  std::size_t content_end = 0;
};

// The run pattern
//   <w:t(?:\s[^>]*)?/>  |  <w:t(?:\s[^>]*)?>([^<]*)</w:t>  |  </w:p>
// with leftmost-first alternation and greedy repetition, matched by hand on raw bytes.
class RunScanner {
 public:
  explicit RunScanner(std::string_view xml) : xml_(xml), next_gt_(xml, '>'), next_lt_(xml, '<') {}

  std::optional<Match> next() {
    while (pos_ < xml_.size()) {
      std::size_t at = xml_.find('<', pos_);
      if (at == std::string_view::npos) break;
      if (std::optional<Match> m = match_at(at)) {
        pos_ = m->end;
        return m;
      }
      pos_ = at + 1;
    }
    pos_ = xml_.size();
    return std::nullopt;
  }

 private:
  std::optional<Match> match_at(std::size_t at) {
    std::string_view rest = xml_.substr(at);
    if (rest.starts_with("</w:p>")) return Match{MatchKind::ParagraphEnd, at + 6};
    if (!rest.starts_with("<w:t")) return std::nullopt;
    std::size_t name_end = at + 4;
    std::size_t ws = white_space_at(xml_, name_end);
    if (ws == 0) {
      // No attribute part: "/>" or ">" must follow the name directly.
      if (rest.substr(4).starts_with("/>")) return Match{MatchKind::SelfClosingRun, name_end + 2};
      if (name_end >= xml_.size() || xml_[name_end] != '>') return std::nullopt;
      return run_content(name_end + 1);
    }
    // The attribute part runs to the first '>'; a '/' inside it right before that '>' makes
    // the element self-closing.
    std::size_t gt = next_gt_.find(name_end + ws);
    if (gt == std::string_view::npos) return std::nullopt;
    if (gt > name_end + ws && xml_[gt - 1] == '/') return Match{MatchKind::SelfClosingRun, gt + 1};
    return run_content(gt + 1);
  }

  // Content up to the next '<', which must begin the closing tag.
  std::optional<Match> run_content(std::size_t content_start) {
    std::size_t lt = next_lt_.find(content_start);
    if (lt == std::string_view::npos || !xml_.substr(lt).starts_with("</w:t>")) return std::nullopt;
    return Match{MatchKind::Run, lt + 6, content_start, lt};
  }

  std::string_view xml_;
  std::size_t pos_ = 0;
  ForwardFinder next_gt_;
  ForwardFinder next_lt_;
};

// Unsigned 32-bit number with an optional leading '+'; nothing else is allowed.
std::optional<char32_t> parse_code_point(std::string_view digits, int base) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// The text a reference name stands for, or nothing when it cannot be decoded.
std::optional<std::string> decode_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::optional<char32_t> c;
  if (name.size() >= 3 && (name[1] == 'x' || name[1] == 'X')) {
    c = parse_code_point(name.substr(2), 16);
  } else {
    c = parse_code_point(name.substr(1), 10);
  }
  if (!c) return std::nullopt;
  std::string out;
  utf8::append(out, *c);
  return out;
}

}  // namespace

CoreResult<std::string> read_document_xml(ByteView package) {
  VX_TRY_ASSIGN(reader, ZipReader::open(package));
  std::optional<std::uint64_t> index = reader.find(kDocumentPart);
  if (!index) return err(CoreError::format(std::string(kNoDocumentPart)));
  CoreResult<std::string> content = office::read_part(reader, *index);
  if (!content.ok()) {
    // An entry that cannot even be opened (encrypted, unknown method) counts as missing.
    if (content.error().kind() == CoreErrorKind::Zip) {
      return err(CoreError::format(std::string(kNoDocumentPart)));
    }
    return err(CoreError::format(std::string(kNotUtf8)));
  }
  if (!utf8::is_valid(*content)) return err(CoreError::format(std::string(kNotUtf8)));
  return std::move(content).value();
}

DocxText extract_docx_text(std::string_view document_xml) {
  DocxText out;
  RunScanner scanner(document_xml);
  while (std::optional<Match> m = scanner.next()) {
    switch (m->kind) {
      case MatchKind::ParagraphEnd:
        if (!out.text.ends_with('\n')) out.text.push_back('\n');
        break;
      case MatchKind::SelfClosingRun:
        break;
      case MatchKind::Run: {
        DocxTextRun run;
        run.text = decode_xml_entities(
            document_xml.substr(m->content_start, m->content_end - m->content_start));
        run.xml_start = m->content_start;
        run.xml_end = m->content_end;
        run.text_start = out.text.size();
        out.text += run.text;
        run.text_end = out.text.size();
        out.runs.push_back(std::move(run));
        break;
      }
    }
  }
  return out;
}

std::string decode_xml_entities(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  ForwardFinder next_semicolon(raw, ';');
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, amp - pos));
    std::size_t semicolon = next_semicolon.find(amp + 1);
    if (semicolon != std::string_view::npos) {
      if (std::optional<std::string> decoded =
              decode_reference(raw.substr(amp + 1, semicolon - amp - 1))) {
        out += *decoded;
        pos = semicolon + 1;
        continue;
      }
    }
    out.push_back('&');
    pos = amp + 1;
  }
  return out;
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

CoreResult<std::vector<ResidualHit>> docx_residual_hits(ByteView package,
                                                        const std::vector<std::string>& values) {
  VX_TRY_ASSIGN(reader, ZipReader::open(package));
  std::vector<std::string> escaped;
  escaped.reserve(values.size());
  for (const std::string& value : values) escaped.push_back(escape_xml(value));
  std::vector<ResidualHit> hits;
  // Values that only the decoded text of a part shows: a value split over runs, or written
  // with character references. They follow the hits of the bytes as written.
  std::vector<ResidualHit> decoded_hits;
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    VX_TRY_ASSIGN(info, reader.info(i));
    const std::string& name = info.name;
    VX_TRY_ASSIGN(bytes, office::read_part(reader, i));
    std::string text = utf8::lossy(bytes);
    std::optional<xml_markup::PartReading> reading;
    if (xml_markup::is_xml_part(name)) {
      reading = xml_markup::read_part(text, xml_markup::part_kind(name));
    }
    for (std::size_t v = 0; v < values.size(); ++v) {
      bool found = false;
      if (!reading) {
        found =
            text.find(values[v]) != std::string::npos || text.find(escaped[v]) != std::string::npos;
      } else {
        // A match within the markup alone (a part name, an element name) is no residue.
        found = xml_markup::found_outside_markup(text, values[v], *reading) ||
                xml_markup::found_outside_markup(text, escaped[v], *reading);
      }
      if (found) {
        hits.push_back({name, values[v]});
      } else if (reading && (reading->run_text.find(values[v]) != std::string::npos ||
                             reading->decoded.find(values[v]) != std::string::npos)) {
        decoded_hits.push_back({name, values[v]});
      }
    }
  }
  hits.insert(hits.end(), std::make_move_iterator(decoded_hits.begin()),
              std::make_move_iterator(decoded_hits.end()));
  return hits;
}

}  // namespace vantrope::formats
