#include "vantrope/doc-formats/office_marks.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "office_package.hpp"
#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::formats {
namespace {

constexpr std::string_view kSlideNotUtf8 = "PowerPoint slide XML is not UTF-8: ";
constexpr std::string_view kSlideTreeMissing = "PowerPoint slide tree not found: ";
constexpr std::string_view kNoSlides = "PowerPoint slides were not found";
constexpr std::string_view kSheetNotUtf8 = "Excel worksheet XML is not UTF-8: ";
constexpr std::string_view kSheetRootMissing = "Excel worksheet root not found: ";
constexpr std::string_view kNoSheets = "Excel worksheets were not found";

struct Shape {
  std::uint32_t id;
  std::int64_t x;
  std::int64_t y;
  std::int64_t rotation;  // 60000ths of a degree
  int size;               // hundredths of a point
  std::string_view colour;
  int alpha;  // thousandths of a percent
};

// A flat banner near the top, then three faint diagonals down the slide.
constexpr std::array<Shape, 4> kShapes = {{
    {2147482997u, 228600, 685800, 0, 900, "7F6000", 65000},
    {2147482998u, 350000, 1600000, -2700000, 1050, "9AA0AE", 18000},
    {2147482999u, 350000, 3600000, -2700000, 1050, "9AA0AE", 18000},
    {2147483000u, 350000, 5600000, -2700000, 1050, "9AA0AE", 18000},
}};

bool has_name_form(std::string_view name, std::string_view prefix, std::size_t min_length) {
  return name.size() >= min_length && name.starts_with(prefix) && name.ends_with(".xml");
}

bool is_slide(std::string_view name) { return has_name_form(name, "ppt/slides/slide", 16); }
bool is_worksheet(std::string_view name) { return has_name_form(name, "xl/worksheets/sheet", 19); }

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the tag that begins at `lt` (one past its '>'), quotes respected; npos if open.
std::size_t tag_end(std::string_view xml, std::size_t lt) {
  char quote = 0;
  for (std::size_t i = lt + 1; i < xml.size(); ++i) {
    char c = xml[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Shapes go after the slide's last shape: before the outermost tree's closing tag, or before
// the tree's own trailing extension list, which the schema keeps last.
std::size_t shape_insertion_point(std::string_view xml, std::size_t tree_end) {
  constexpr std::string_view kExtLst = "<p:extLst";
  std::size_t ext = xml.rfind(kExtLst, tree_end);
  if (ext == std::string_view::npos) return tree_end;
  std::size_t after_name = ext + kExtLst.size();
  if (after_name >= xml.size() ||
      !(xml[after_name] == '>' || xml[after_name] == '/' || is_xml_space(xml[after_name]))) {
    return tree_end;
  }
  std::size_t end = tag_end(xml, ext);
  if (end == std::string_view::npos || end > tree_end) return tree_end;
  if (xml[end - 2] != '/') {
    constexpr std::string_view kClose = "</p:extLst>";
    std::size_t close = xml.find(kClose, end);
    if (close == std::string_view::npos || close > tree_end) return tree_end;
    end = close + kClose.size();
  }
  while (end < tree_end && is_xml_space(xml[end])) ++end;
  return end == tree_end ? ext : tree_end;
}

// The worksheet children that the schema places after the header and footer element.
constexpr std::array<std::string_view, 17> kAfterHeaderFooter = {
    "rowBreaks",          "colBreaks",       "customProperties", "cellWatches",
    "ignoredErrors",      "smartTags",       "drawing",          "legacyDrawing",
    "legacyDrawingHF",    "drawingHF",       "picture",          "oleObjects",
    "controls",           "webPublishItems", "tableParts",       "extLst",
    "mc:AlternateContent"};

// Where the sheet's own header and footer element stands, and the first child of the root
// that the schema places after it. Only children of the root count: a custom sheet view holds
// a header and footer element and page breaks of its own.
struct WorksheetLayout {
  std::optional<std::size_t> header_footer_start;
  std::size_t header_footer_end = 0;  // one past its closing tag
  std::optional<std::size_t> first_later_child;
};

// A light walk over the tags; nothing when the markup ends inside a tag or a comment.
std::optional<WorksheetLayout> scan_worksheet(std::string_view xml) {
  WorksheetLayout layout;
  int depth = 0;
  bool in_header_footer = false;
  std::size_t pos = 0;
  for (std::size_t lt = xml.find('<'); lt != std::string_view::npos; lt = xml.find('<', pos)) {
    std::string_view rest = xml.substr(lt);
    std::string_view terminator;
    if (rest.starts_with("<?")) {
      terminator = "?>";
    } else if (rest.starts_with("<!--")) {
      terminator = "-->";
    } else if (rest.starts_with("<![CDATA[")) {
      terminator = "]]>";
    }
    if (!terminator.empty()) {
      std::size_t end = xml.find(terminator, lt);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + terminator.size();
      continue;
    }
    std::size_t end = tag_end(xml, lt);
    if (end == std::string_view::npos) return std::nullopt;
    pos = end;
    if (rest.starts_with("<!")) continue;  // a document type declaration
    if (rest.starts_with("</")) {
      --depth;
      if (in_header_footer && depth == 1) {
        layout.header_footer_end = end;
        in_header_footer = false;
      }
      continue;
    }
    std::size_t name_end = lt + 1;
    while (name_end < end - 1 && !is_xml_space(xml[name_end]) && xml[name_end] != '/' &&
           xml[name_end] != '>') {
      ++name_end;
    }
    std::string_view name = xml.substr(lt + 1, name_end - lt - 1);
    const bool self_closing = xml[end - 2] == '/';
    if (depth == 1) {
      if (name == "headerFooter" && !layout.header_footer_start) {
        layout.header_footer_start = lt;
        if (self_closing) {
          layout.header_footer_end = end;
        } else {
          in_header_footer = true;
        }
      }
      if (!layout.first_later_child) {
        for (std::string_view later : kAfterHeaderFooter) {
          if (name == later) layout.first_later_child = lt;
        }
      }
    }
    if (!self_closing) ++depth;
  }
  if (in_header_footer) return std::nullopt;
  return layout;
}

// Excel reads '&' in header and footer text as the start of a code; "&&" prints one.
std::string header_footer_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '&') out.push_back('&');
  }
  return escape_xml(out);
}

std::string header_footer_xml(std::string_view escaped_text) {
  std::string out = "<headerFooter differentFirst=\"0\" differentOddEven=\"0\"><oddHeader>&amp;C";
  out += office::kViewOnlyLabel;
  out += escaped_text;
  out += "</oddHeader><oddFooter>&amp;L";
  out += escaped_text;
  out += "&amp;RPage &amp;P / &amp;N</oddFooter></headerFooter>";
  return out;
}

// The worksheet with the element replacing its own one, or placed where the schema wants it.
std::optional<std::string> stamp_worksheet(std::string_view xml, std::string_view element) {
  std::size_t root_end = xml.rfind("</worksheet>");
  std::optional<WorksheetLayout> layout = scan_worksheet(xml);
  std::size_t from = std::string_view::npos;
  std::size_t to = std::string_view::npos;
  if (layout && layout->header_footer_start) {
    from = *layout->header_footer_start;
    to = layout->header_footer_end;
  } else if (!layout) {
    // Markup the walk cannot follow: take the first opening and closing tags as they stand.
    std::size_t open = xml.find("<headerFooter");
    std::size_t close = xml.find("</headerFooter>");
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
      from = open;
      to = close + std::string_view("</headerFooter>").size();
    }
  }
  if (from == std::string_view::npos) {
    if (root_end == std::string_view::npos) return std::nullopt;
    from = root_end;
    if (layout && layout->first_later_child && *layout->first_later_child < root_end) {
      from = *layout->first_later_child;
    }
    to = from;
  }
  std::string out(xml.substr(0, from));
  out += element;
  out += xml.substr(to);
  return out;
}

// Which parts of a package carry the marks, and the messages for parts that cannot.
struct MarkedParts {
  bool (*is_part)(std::string_view name);
  std::string_view not_utf8;  // followed by the part's name
  std::string_view missing;   // the element the marks go into; followed by the part's name
  std::string_view none;      // the package has no such part
};

// Stamps every part of the kind with `stamp`, which returns nothing when the part lacks the
// element the marks go into.
CoreResult<Bytes> mark_parts(
    ByteView package, const MarkedParts& parts,
    const std::function<std::optional<std::string>(std::string&&)>& stamp) {
  int marked = 0;
  VX_TRY_ASSIGN(out,
                office::rewrite_package(
                    package,
                    [&](const ZipReader& reader,
                        const ZipEntryInfo& entry) -> CoreResult<std::optional<std::string>> {
                      // Every entry is read, so a damaged one fails here even if only copied.
                      VX_TRY_ASSIGN(content, office::read_part(reader, entry.index));
                      if (!parts.is_part(entry.name)) return std::optional<std::string>();
                      if (!utf8::is_valid(content)) {
                        return err(CoreError::format(std::string(parts.not_utf8) + entry.name));
                      }
                      std::optional<std::string> stamped = stamp(std::move(content));
                      if (!stamped) {
                        return err(CoreError::format(std::string(parts.missing) + entry.name));
                      }
                      ++marked;
                      return stamped;
                    }));
  if (marked == 0) return err(CoreError::format(std::string(parts.none)));
  return out;
}

}  // namespace

std::string watermark_shapes_xml(std::string_view escaped_text) {
  std::string out;
  for (const Shape& s : kShapes) {
    const std::string id = std::to_string(s.id);
    out += "<p:sp><p:nvSpPr><p:cNvPr id=\"";
    out += id;
    out += "\" name=\"Vantrope Watermark ";
    out += id;
    out += "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm rot=\"";
    out += std::to_string(s.rotation);
    out += "\"><a:off x=\"";
    out += std::to_string(s.x);
    out += "\" y=\"";
    out += std::to_string(s.y);
    out +=
        "\"/><a:ext cx=\"8686800\" cy=\"457200\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/>"
        "</a:prstGeom><a:noFill/><a:ln><a:noFill/></a:ln></p:spPr><p:txBody><a:bodyPr/>"
        "<a:lstStyle/><a:p><a:r><a:rPr lang=\"ko-KR\" sz=\"";
    out += std::to_string(s.size);
    out += "\" b=\"1\"><a:solidFill><a:srgbClr val=\"";
    out += s.colour;
    out += "\"><a:alpha val=\"";
    out += std::to_string(s.alpha);
    out += "\"/></a:srgbClr></a:solidFill></a:rPr><a:t>";
    out += office::kViewOnlyLabel;
    out += escaped_text;
    out += "</a:t></a:r></a:p></p:txBody></p:sp>";
  }
  return out;
}

CoreResult<Bytes> watermark_pptx(ByteView package, std::string_view watermark_text) {
  const std::string shapes = watermark_shapes_xml(escape_xml(watermark_text));
  return mark_parts(package, {is_slide, kSlideNotUtf8, kSlideTreeMissing, kNoSlides},
                    [&](std::string&& content) -> std::optional<std::string> {
                      const std::size_t tree_end = content.rfind("</p:spTree>");
                      if (tree_end == std::string::npos) return std::nullopt;
                      content.insert(shape_insertion_point(content, tree_end), shapes);
                      return std::move(content);
                    });
}

CoreResult<Bytes> watermark_xlsx(ByteView package, std::string_view watermark_text) {
  const std::string element = header_footer_xml(header_footer_text(watermark_text));
  return mark_parts(package, {is_worksheet, kSheetNotUtf8, kSheetRootMissing, kNoSheets},
                    [&](std::string&& content) { return stamp_worksheet(content, element); });
}

}  // namespace vantrope::formats
