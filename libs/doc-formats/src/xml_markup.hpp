// Telling the markup of an Office XML part from what it says: character data and attribute
// values on one side, element and attribute names, namespace declarations and the package's
// own bookkeeping (part names, content types, relationship ids, style ids and names) on the other.
// The residual scan of a sealed DOCX looks only at what the part says.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrope::formats::xml_markup {

enum class PartKind {
  ContentTypes,        // "[Content_Types].xml": every attribute value names a part or a type
  Relationships,       // "*.rels": ids, types and internal targets
  ExtendedProperties,  // "docProps/app.xml": the template's file name is the producer's
  Other,
};

// Whether the entry is an XML part by its name (".xml", ".rels", ".vml"), and which kind.
bool is_xml_part(std::string_view entry_name);
PartKind part_kind(std::string_view entry_name);

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;  // exclusive
};

struct PartReading {
  // Byte ranges of the part that hold what it says, ascending and apart.
  std::vector<Range> content;
  // Each of those ranges with its references decoded, one after the other, each followed by
  // a NUL (a character XML text cannot hold).
  std::string decoded;
  // The text runs (w:t, w:delText, w:instrText, w:delInstrText, a:t, m:t) decoded and joined
  // as they follow each other, with a line feed at each paragraph end.
  std::string run_text;
};

// Reads the part as written: a malformed construct is taken as text, so that nothing that
// cannot be told for markup escapes the scan.
PartReading read_part(std::string_view xml, PartKind kind);

// Whether some occurrence of `needle` in `xml` touches a content byte.
bool found_outside_markup(std::string_view xml, std::string_view needle,
                          const PartReading& reading);

}  // namespace vantrope::formats::xml_markup
