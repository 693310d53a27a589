/*
 * Splits an XML part into what it says and its markup in one forward pass over the raw bytes. The
 * lexer takes text up to the next '<' and tries to read markup there; if that fails, the same
 * bytes are taken as text. Content goes into byte ranges and a decoded copy, and the text of runs
 * is gathered separately. Flags for an open run, an open template element and the latest start tag
 * carry over from one construct to the next. The ranges come out in ascending order, which the
 * binary search in found_outside_markup needs.
 */
#include "xml_markup.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "vantrope/doc-formats/docx_text.hpp"

namespace vantrope::formats::xml_markup {
namespace {

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  // The length test above keeps this subtraction inside the string. Only ASCII letters are folded,
  // whatever the locale.
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Name characters as far as the lexer needs them: anything that does not end a name.
bool ends_name(char c) {
  return is_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'';
}

std::string_view local_name(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool is_run_element(std::string_view qname) {
  // The prefix is dropped, so w:t, a:t and m:t all count as runs.
  auto local = local_name(qname);
  return local == "t" || local == "delText" || local == "instrText" || local == "delInstrText";
}

struct Attribute {
  std::string_view name;
  Range value;  // inside the quotes
};

struct StartTag {
  std::string_view name;
  std::vector<Attribute> attributes;
  bool self_closing = false;
  std::size_t end = 0;  // one past the closing '>'
};

// Word's own identifiers that stand in attribute values: revision ids, style ids and the
// style references and names that point at them.
bool is_word_identifier(std::string_view element, std::string_view attribute,
                        std::string_view previous_start) {
  // These comparisons include the prefix "w:". Under another prefix the value is not recognised
  // and stays content, so it is still scanned.
  if (attribute.starts_with("w:rsid") || attribute == "w:styleId") return true;
  if (attribute == "w:val") {
    static constexpr std::array<std::string_view, 8> kStyleReferences = {
        "w:pStyle", "w:rStyle",       "w:tblStyle",  "w:basedOn",
        "w:next",   "w:numStyleLink", "w:styleLink", "w:link"};
    if (std::find(kStyleReferences.begin(), kStyleReferences.end(), element) !=
        kStyleReferences.end()) {
      return true;
    }
    // A style's name is its first child.
    if (element == "w:name" && previous_start == "w:style") return true;
  }
  return element == "w:lsdException" && attribute == "w:name";
}

class Lexer {
 public:
  Lexer(std::string_view xml, PartKind kind) : xml_(xml), kind_(kind) {}

  PartReading run() {
    std::size_t pos = 0;
    while (pos < xml_.size()) {
      if (xml_[pos] != '<') {
        pos = character_data(pos);
        continue;
      }
      // Every successful read ends past `pos`. After a failed one the search starts a byte further
      // on, or it would find the same '<' for ever: in "a < b" the '<' has no name after it, so "<
      // b" is read as text.
      std::optional<std::size_t> next = markup_at(pos);
      // What cannot be read as markup is read as text, up to the next '<'.
      pos = next ? *next : character_data(pos, pos + 1);
    }
    // The result is moved out, so a Lexer is good for one run.
    return std::move(out_);
  }

 private:
  // Text from `begin` to the next '<' at or after `search_from`.
  std::size_t character_data(std::size_t begin, std::size_t search_from = 0) {
    std::size_t end = xml_.find('<', std::max(begin, search_from));
    if (end == std::string_view::npos) end = xml_.size();
    // Text inside the template element is the producer's file name, so it goes neither into the
    // content nor into the run text.
    if (!in_template_) {
      add_content(begin, end);
      if (in_run_) out_.run_text += decode_xml_entities(xml_.substr(begin, end - begin));
    }
    return end;
  }

  void add_content(std::size_t begin, std::size_t end, bool decode = true) {
    if (begin >= end) return;
    // Touching pieces become one range, which keeps the ranges apart: in "a < b" the text 0 to 2
    // and the rejected markup 2 to 5 end up as 0 to 5.
    if (!out_.content.empty() && out_.content.back().end == begin) {
      out_.content.back().end = end;
    } else {
      out_.content.push_back({begin, end});
    }
    auto raw = xml_.substr(begin, end - begin);
    // CDATA, comments and processing instructions are passed with decode off, because "&amp;"
    // there means those five characters themselves.
    out_.decoded += decode ? decode_xml_entities(raw) : std::string(raw);
    // The NUL stops a search from matching across two pieces: "ab" followed by "c" never reads as
    // "abc".
    out_.decoded += '\0';
  }

  // Markup starting with the '<' at `at`: the position after it, or nothing when it is not
  // well formed.
  std::optional<std::size_t> markup_at(std::size_t at) {
    std::string_view rest = xml_.substr(at);
    // Comments and CDATA must be tried before the general "<!" test further down, which refuses
    // everything else of that form, a DOCTYPE included, so that it is read as text.
    if (rest.starts_with("<!--")) return delimited(at, 4, "-->", /*content=*/true);
    if (rest.starts_with("<![CDATA[")) {
      std::size_t close = xml_.find("]]>", at + 9);
      if (close == std::string_view::npos) return std::nullopt;
      if (!in_template_) {
        add_content(at + 9, close, /*decode=*/false);
        if (in_run_) out_.run_text += xml_.substr(at + 9, close - at - 9);
      }
      return close + 3;
    }
    if (rest.starts_with("<?")) {
      // The XML declaration is markup; any other processing instruction may say something.
      bool declaration =
          rest.starts_with("<?xml") && rest.size() > 5 && (is_space(rest[5]) || rest[5] == '?');
      // For "<?xml-stylesheet" the sixth character is '-', so it is not taken for the declaration
      // and its text counts as content.
      return delimited(at, 2, "?>", !declaration);
    }
    if (rest.starts_with("<!")) return std::nullopt;
    if (rest.starts_with("</")) return end_tag(at);
    return start_tag(at);
  }

  std::optional<std::size_t> delimited(std::size_t at, std::size_t open, std::string_view close,
                                       bool content) {
    // The search starts after the opening, so its own characters can't serve as the close: "<!-->"
    // is not a finished comment.
    std::size_t end = xml_.find(close, at + open);
    if (end == std::string_view::npos) return std::nullopt;
    if (content) add_content(at + open, end, /*decode=*/false);
    return end + close.size();
  }

  // At the end of the input this gives xml_.size(), as name_end does, so callers must test the
  // position before they index with it.
  std::size_t skip_space(std::size_t pos) const {
    while (pos < xml_.size() && is_space(xml_[pos])) ++pos;
    return pos;
  }

  std::size_t name_end(std::size_t pos) const {
    while (pos < xml_.size() && !ends_name(xml_[pos])) ++pos;
    return pos;
  }

  std::optional<std::size_t> end_tag(std::size_t at) {
    std::size_t begin = at + 2;
    std::size_t end = name_end(begin);
    if (end == begin) return std::nullopt;
    std::size_t close = skip_space(end);
    if (close >= xml_.size() || xml_[close] != '>') return std::nullopt;
    std::string_view name = xml_.substr(begin, end - begin);
    // State changes only now that the closing '>' has been found; a malformed end tag is read as
    // text and must leave the flags alone. Nesting is not checked: any run element's end tag
    // closes the run.
    if (is_run_element(name)) in_run_ = false;
    // No second line feed is added after one that is already there, so paragraphs "a", an empty
    // one and "b" give "a\nb\n".
    if (local_name(name) == "p" && !out_.run_text.ends_with('\n')) out_.run_text += '\n';
    if (kind_ == PartKind::ExtendedProperties && name == "Template") in_template_ = false;
    previous_start_ = {};
    return close + 1;
  }

  // Reads a whole start tag without touching the lexer's state, so a failure part way leaves
  // nothing to undo. In <a b="1"> the value's range is 6 to 7 and `end` is 9.
  std::optional<StartTag> parse_start_tag(std::size_t at) const {
    StartTag tag;
    std::size_t begin = at + 1;
    std::size_t pos = name_end(begin);
    if (pos == begin) return std::nullopt;
    tag.name = xml_.substr(begin, pos - begin);
    while (true) {
      std::size_t after = skip_space(pos);
      if (after >= xml_.size()) return std::nullopt;
      if (xml_[after] == '>') {
        tag.end = after + 1;
        return tag;
      }
      if (xml_.substr(after).starts_with("/>")) {
        tag.self_closing = true;
        tag.end = after + 2;
        return tag;
      }
      if (after == pos) return std::nullopt;  // attributes are set apart by white space
      std::size_t name_stop = name_end(after);
      if (name_stop == after) return std::nullopt;
      std::size_t eq = skip_space(name_stop);
      if (eq >= xml_.size() || xml_[eq] != '=') return std::nullopt;
      std::size_t quote = skip_space(eq + 1);
      if (quote >= xml_.size() || (xml_[quote] != '"' && xml_[quote] != '\'')) {
        return std::nullopt;
      }
      // Looking straight for the matching quote lets a value hold '>' or the other kind of quote
      // without ending the tag.
      std::size_t close = xml_.find(xml_[quote], quote + 1);
      if (close == std::string_view::npos) return std::nullopt;
      tag.attributes.push_back({xml_.substr(after, name_stop - after), {quote + 1, close}});
      pos = close + 1;
    }
  }

  std::string_view value_of(const Attribute& a) const {
    return xml_.substr(a.value.begin, a.value.end - a.value.begin);
  }

  // Decides by name whether a value is bookkeeping. What no rule recognises counts as content, so
  // an unknown attribute is scanned rather than passed over.
  bool value_is_markup(const StartTag& tag, const Attribute& a) const {
    if (a.name == "xmlns" || a.name.starts_with("xmlns:") || a.name == "xml:space") return true;
    // r:id, r:embed and their kin name relationships of the part.
    if (a.name.starts_with("r:")) return true;
    if (a.name == "mc:Ignorable" || a.name == "mc:ProcessContent" ||
        a.name == "mc:MustUnderstand" || a.name == "mc:PreserveElements" ||
        a.name == "mc:PreserveAttributes" ||
        (local_name(tag.name) == "Choice" && a.name == "Requires")) {
      return true;
    }
    switch (kind_) {
      case PartKind::ContentTypes:
        return true;
      case PartKind::Relationships: {
        // Within a relationships part, names other than these four are content, apart from those
        // already settled above.
        if (a.name != "Target") return a.name == "Id" || a.name == "Type" || a.name == "TargetMode";
        // An external target (a link's address) is the document's own; a template's path
        // is the producer's.
        bool external = false;
        bool template_link = false;
        // Attributes may come in any order, so all of them are looked through before the target is
        // judged.
        for (const auto& other : tag.attributes) {
          if (other.name == "TargetMode") external = value_of(other) == "External";
          if (other.name == "Type") template_link = value_of(other).ends_with("/attachedTemplate");
        }
        // A target without TargetMode, such as "styles.xml", is markup; a hyperlink marked
        // External is content; an external attachedTemplate is markup again.
        return !external || template_link;
      }
      case PartKind::ExtendedProperties:
      case PartKind::Other:
        break;
    }
    return is_word_identifier(tag.name, a.name, previous_start_);
  }

  std::optional<std::size_t> start_tag(std::size_t at) {
    std::optional<StartTag> tag = parse_start_tag(at);
    if (!tag) return std::nullopt;
    // The values are judged before previous_start_ moves on to this tag: the rule for style names
    // asks which tag came before, and would otherwise see w:name itself.
    for (const auto& a : tag->attributes) {
      if (!value_is_markup(*tag, a)) add_content(a.value.begin, a.value.end);
    }
    // A self-closing tag has no end tag to reset these flags, so setting them would treat the text
    // after it as part of the element.
    if (!tag->self_closing) {
      if (is_run_element(tag->name)) in_run_ = true;
      if (kind_ == PartKind::ExtendedProperties && tag->name == "Template") in_template_ = true;
    }
    previous_start_ = tag->name;
    return tag->end;
  }

  std::string_view xml_;
  PartKind kind_;
  PartReading out_;
  bool in_run_ = false;
  bool in_template_ = false;
  // Name of the latest start tag, self-closing ones included, emptied by an end tag. It therefore
  // names the parent only for a first child, as with w:name directly after w:style.
  std::string_view previous_start_;
};

}  // namespace

bool is_xml_part(std::string_view entry_name) {
  return ends_with_ascii_ci(entry_name, ".xml") || ends_with_ascii_ci(entry_name, ".rels") ||
         ends_with_ascii_ci(entry_name, ".vml");
}

PartKind part_kind(std::string_view entry_name) {
  // The two full names must match exactly, case included, while extensions are compared without
  // regard to case.
  if (entry_name == "[Content_Types].xml") return PartKind::ContentTypes;
  if (ends_with_ascii_ci(entry_name, ".rels")) return PartKind::Relationships;
  if (entry_name == "docProps/app.xml") return PartKind::ExtendedProperties;
  return PartKind::Other;
}

PartReading read_part(std::string_view xml, PartKind kind) { return Lexer(xml, kind).run(); }

// `reading` must come from this same `xml`, since its ranges are byte offsets into it. An empty
// needle counts as found.
bool found_outside_markup(std::string_view xml, std::string_view needle,
                          const PartReading& reading) {
  if (needle.empty()) return true;
  const auto& ranges = reading.content;
  // Moving on by one byte also tries occurrences that overlap the last one.
  for (std::size_t at = xml.find(needle); at != std::string_view::npos;
       at = xml.find(needle, at + 1)) {
    // The first content range that ends after the occurrence's start.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), at,
                               [](std::size_t pos, const Range& r) { return pos < r.end; });
    // With content from 10 to 15, a needle of 4 bytes at 8 covers 8 to 12 and touches it, as 10 <
    // 12; at 6 it stops at 10 and does not.
    if (it != ranges.end() && it->begin < at + needle.size()) return true;
  }
  return false;
}

}  // namespace vantrope::formats::xml_markup
