/*
 * Turns paragraphs into a PDF with one picture per page, and turns the list of drawn lines into
 * JSON and back. compose_text_pdf wraps the paragraphs into one flat list of lines, cuts that list
 * into pages by line count and draws each page into a single reused raster before handing it to
 * the PDF writer. Wrapping and drawing share one Metrics, so lines are broken by the same advances
 * that later move the pen. The line index is filled in the drawing loop, and an error result
 * carries neither PDF nor lines.
 */
#include "vantrope/seal-view/compose.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <nlohmann/json.hpp>

#include "vantrope/doc-formats/pdf_writer.hpp"
#include "vantrope/seal-view/font.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/json_reader.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::view {

namespace pdf = formats::pdf;

namespace {

namespace msg {
constexpr const char* kNoFont = "이 시스템에서 문서를 그릴 폰트를 찾지 못했습니다";
constexpr const char* kBadFont = "폰트를 해석할 수 없습니다";
// The page count goes between these two parts; the two messages below that end in a colon get the
// writer's error text appended.
constexpr const char* kTooLongBefore = "변환 결과가 너무 깁니다(";
constexpr const char* kTooLongAfter = "페이지). 문서를 나눠 보내세요.";
constexpr const char* kNoRaster = "페이지 버퍼 생성 실패";
constexpr const char* kCompress = "페이지 압축 실패: ";
constexpr const char* kSave = "PDF 저장 실패: ";
}  // namespace msg

ViewError render_error(std::string message) { return ViewError::render(std::move(message)); }
ViewError encode_error(std::string message) { return ViewError::encode(std::move(message)); }

// Characters that wrap on their own: Hangul Jamo, kana, compatibility Jamo, CJK ideographs
// and Hangul syllables.
bool breaks_alone(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3130 && c <= 0x318F) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}

std::u32string decode(std::string_view text) {
  // The byte count is an upper bound for the number of characters. The loop has no step of its own
  // because decode_at moves `i` forward.
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(utf8::decode_at(text, i));
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) utf8::append(out, c);
  return out;
}

// Both trims return a view into the caller's text, so the result must not outlive it.
std::u32string_view trim_end(std::u32string_view s) {
  while (!s.empty() && utf8::is_white_space(s.back())) s.remove_suffix(1);
  return s;
}
std::u32string_view trim_start(std::u32string_view s) {
  while (!s.empty() && utf8::is_white_space(s.front())) s.remove_prefix(1);
  return s;
}

// Measures with the face's advances scaled to pixels; no kerning, shaping or ligatures.
class Metrics {
 public:
  Metrics(FontFace& face, float scale) : face_(face), scale_(scale) {}

  // Each distinct character is looked up in the font once per document. Unmapped characters are
  // measured as glyph 0, which is also the glyph that gets drawn for them.
  float advance(char32_t c) {
    auto it = cache_.find(c);
    if (it != cache_.end()) return it->second;
    const float a = face_.advance(face_.glyph_for(c)) * scale_;
    cache_.emplace(c, a);
    return a;
  }
  // A plain left-to-right sum, continued from `start`.
  float width(std::u32string_view s, float start = 0) {
    float w = start;
    for (char32_t c : s) w += advance(c);
    return w;
  }

 private:
  FontFace& face_;
  float scale_;
  std::unordered_map<char32_t, float> cache_;
};

// A space stays at the end of the word before it, and a space with no word before it becomes a
// token of its own: "ab 한글 c" gives "ab ", "한", "글", " ", "c". Only U+0020 ends a word; other
// white space, such as a tab, stays inside it.
std::vector<std::u32string> tokens_of(std::u32string_view paragraph) {
  std::vector<std::u32string> tokens;
  std::u32string word;
  for (char32_t c : paragraph) {
    if (breaks_alone(c)) {
      if (!word.empty()) tokens.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
      tokens.emplace_back(1, c);
    } else if (c == U' ') {
      word.push_back(c);
      tokens.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) tokens.push_back(std::move(word));
  return tokens;
}

// Greedy wrapping of one paragraph; an empty line stands for a blank line slot.
void wrap_paragraph(std::string_view text, Metrics& metrics, std::vector<std::u32string>& out) {
  const std::u32string paragraph = decode(text);
  // A blank paragraph still takes one line slot, which keeps the vertical gap in the output.
  if (trim_start(trim_end(paragraph)).empty()) {
    out.emplace_back();
    return;
  }
  std::u32string line;
  float line_width = 0;
  // After a break, white space that would open the next line is dropped, also when a run of
  // spaces spans the break: continuation lines never begin with white space.
  bool continuation = false;
  for (const auto& token : tokens_of(paragraph)) {
    const std::u32string_view piece =
        line.empty() && continuation ? trim_start(token) : std::u32string_view(token);
    if (piece.empty()) continue;
    const float width = metrics.width(piece, line.empty() ? 0.0f : line_width);
    // The negated comparison also treats a NaN width as too wide. The width includes a token's
    // trailing space: at 1000 pixels, a 58-pixel word with a 6-pixel space reaches 1064 and moves
    // down. A token that is too wide for an empty line is not split; it takes the other branch and
    // runs past the wrap width.
    if (!(width <= layout::kWrapWidth) && !line.empty()) {
      out.emplace_back(trim_end(line));
      line = std::u32string(trim_start(piece));
      line_width = metrics.width(line);
      continuation = true;
    } else {
      line += piece;
      line_width = width;
    }
  }
  // What remains after a break can be nothing but white space, and that must not add an extra
  // blank slot.
  if (!trim_start(trim_end(line)).empty()) out.emplace_back(trim_end(line));
}

// std::clamp would hand a NaN back unchanged, and the index would then hold a null that
// parse_composed_lines refuses.
float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

}  // namespace

const std::vector<std::string>& system_font_paths() {
  // Linux fonts with Hangul stand right after the Korean Windows font, ahead of the Latin-only
  // ones, so that Korean text is drawn with real glyphs wherever they are installed.
  static const std::vector<std::string> paths = {
      "C:/Windows/Fonts/malgun.ttf",
      "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "C:/Windows/Fonts/segoeui.ttf",
      "C:/Windows/Fonts/arial.ttf",
      "/System/Library/Fonts/AppleSDGothicNeo.ttc",
      "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
  };
  return paths;
}

// Unreadable files and files that do not parse are passed over alike. The parsed face is discarded
// and only the bytes are returned, because a face borrows its bytes; compose_text_pdf parses them
// again.
Result<Bytes, ViewError> load_first_font(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto text = read_file(path);
    if (!text.ok()) continue;
    Bytes bytes = to_bytes(*text);
    if (FontFace::parse(bytes)) return bytes;
  }
  return err(render_error(msg::kNoFont));
}

Result<Bytes, ViewError> load_system_font() { return load_first_font(system_font_paths()); }

void darken_glyph_coverage(PageRaster& page, int left, int top, int gx, int gy, float coverage) {
  const int x = left + gx, y = top + gy;
  if (x < 0 || y < 0 || x >= page.width || y >= page.height) return;
  // One step of 8-bit coverage, 1/255 or about 0.0039, falls below this limit, while 2/255 is
  // drawn. Written this way, the test also rejects NaN.
  if (!(coverage > layout::kMinCoverage)) return;
  const std::size_t at = (static_cast<std::size_t>(y) * page.width + x) * 3;
  for (int i = 0; i < 3; ++i) {
    // White at coverage 0.5 becomes 127.5 and rounds to 128; a second pass at 0.5 gives 64.
    const float v = page.rgb[at + i] / 255.0f * (1.0f - coverage) * 255.0f;
    page.rgb[at + i] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
  }
}

Result<ComposedPdf, ViewError> compose_text_pdf(const std::vector<std::string>& paragraphs,
                                                ByteView font) {
  auto parsed = FontFace::parse(font);
  if (!parsed) return err(render_error(msg::kBadFont));
  FontFace& face = *parsed;
  // Descenders are normally negative, so the difference is the full height of the face: 800 and
  // -200 units give 24 / 1000 = 0.024 pixels per unit, and an advance of 500 units becomes 12
  // pixels.
  const float scale = layout::kTextSize / static_cast<float>(face.ascender() - face.descender());
  Metrics metrics(face, scale);

  std::vector<std::u32string> wrapped;
  for (const auto& p : paragraphs) wrap_paragraph(p, metrics, wrapped);

  const std::size_t per_page = layout::kLinesPerPage;
  // Rounds up: 43 lines fill one page and 44 need two. An empty paragraph list gives zero pages,
  // whereas a single blank paragraph gives one white page.
  const std::size_t page_count = (wrapped.size() + per_page - 1) / per_page;
  // Checked before any drawing, so an overlong text costs only its wrapping. This bound also keeps
  // every page index below 500, well within the 16-bit field.
  if (page_count > layout::kMaxPages) {
    return err(render_error(msg::kTooLongBefore + std::to_string(page_count) + msg::kTooLongAfter));
  }

  PageRaster raster;
  try {
    raster.width = layout::kRasterWidth;
    raster.height = layout::kRasterHeight;
    // About 6.5 MB (1240 x 1754 x 3), allocated once and reused for all pages.
    raster.rgb.resize(static_cast<std::size_t>(raster.width) * raster.height * 3);
  } catch (const std::bad_alloc&) {
    return err(render_error(msg::kNoRaster));
  }

  ComposedPdf result;
  pdf::Writer writer("1.5");
  // Every page names the page tree as its parent, so its object number is needed before the list
  // of pages is known; the object itself is filled in after the loop.
  const std::uint32_t page_tree = writer.reserve();
  pdf::Array kids;
  // PDF draws an image into a unit square, and this matrix stretches that square to 595 x 842
  // points, the whole page.
  const std::string content = "q " + std::to_string(layout::kPdfWidth) + " 0 0 " +
                              std::to_string(layout::kPdfHeight) + " 0 0 cm /Im0 Do Q";

  for (std::size_t p = 0; p < page_count; ++p) {
    const auto page_index = static_cast<std::uint16_t>(std::min<std::size_t>(p, 65535));
    // Drawing only darkens pixels, so without this reset the previous page's text would show
    // through.
    std::fill(raster.rgb.begin(), raster.rgb.end(), 0xff);
    const std::size_t first = p * per_page;
    const std::size_t last = std::min(wrapped.size(), first + per_page);
    for (std::size_t k = 0; first + k < last; ++k) {
      const std::u32string& line = wrapped[first + k];
      // Blank lines use up their slot `k` but get no entry in the index.
      if (line.empty()) continue;
      // The first baseline is 114 and the last, for k = 42, is 114 + 36 x 42 = 1626, which leaves
      // a margin above the raster's 1754 rows.
      const float y = static_cast<float>(layout::kFirstBaseline + layout::kLinePitch * k);
      float x = layout::kLeftMargin;
      for (char32_t c : line) {
        const std::uint32_t glyph = face.glyph_for(c);
        if (auto box = face.outline_box(glyph, x, y, scale)) {
          // Only the part of the box that falls on the page is rasterised.
          const int x0 = std::max(0, -box->left), y0 = std::max(0, -box->top);
          // These bounds are in box pixels: a box from 1230 to 1250 on the 1240-pixel raster gives
          // 0 to 10, the left half of the glyph.
          const int x1 = std::min(box->right, raster.width) - box->left;
          const int y1 = std::min(box->bottom, raster.height) - box->top;
          const auto cov = face.rasterize(glyph, x, y, scale, *box, x0, y0, x1 - x0, y1 - y0);
          for (int gy = 0; gy < cov.height; ++gy) {
            for (int gx = 0; gx < cov.width; ++gx) {
              const std::uint8_t v = cov.values[static_cast<std::size_t>(gy) * cov.width + gx];
              if (v == 0) continue;
              // Adding the part's own offset turns its coordinates back into box coordinates,
              // which is what the function expects.
              darken_glyph_coverage(raster, box->left, box->top, cov.x0 + gx, cov.y0 + gy,
                                    v / 255.0f);
            }
          }
        }
        // Stands outside the box test so that glyphs without an outline, such as a space, still
        // move the pen.
        x += metrics.advance(c);
      }
      // The rectangle comes from the layout constants and the summed advances, not from the inked
      // pixels. On the first slot the top is (114 - 19.68) / 1754, about 0.054; an unsplit token
      // wider than the raster has its width clamped to 1.
      result.lines.push_back(ComposedLine{
          page_index,
          encode(line),
          layout::kLeftMargin / layout::kRasterWidth,
          clamp01((y - layout::kLineAscent) / layout::kRasterHeight),
          clamp01(metrics.width(line) / layout::kRasterWidth),
          layout::kLineHeight / layout::kRasterHeight,
      });
    }

    auto image = writer.add_flate_stream({{"Type", pdf::name("XObject")},
                                          {"Subtype", pdf::name("Image")},
                                          {"Width", layout::kRasterWidth},
                                          {"Height", layout::kRasterHeight},
                                          {"ColorSpace", pdf::name("DeviceRGB")},
                                          {"BitsPerComponent", 8}},
                                         raster.rgb, 9);
    if (!image.ok()) return err(encode_error(msg::kCompress + image.error()));
    const std::uint32_t contents = writer.add_stream({}, as_bytes(content));
    const std::uint32_t resources =
        writer.add(pdf::Dict{{"XObject", pdf::Dict{{"Im0", pdf::ref(*image)}}}});
    const std::uint32_t page = writer.add(pdf::Dict{
        {"Type", pdf::name("Page")},
        {"Parent", pdf::ref(page_tree)},
        {"Contents", pdf::ref(contents)},
        {"Resources", pdf::ref(resources)},
        {"MediaBox", pdf::Array{0, 0, layout::kPdfWidth, layout::kPdfHeight}},
    });
    // The order of this list is the page order of the PDF, and it matches the page numbers in the
    // index.
    kids.emplace_back(pdf::ref(page));
  }

  writer.set(page_tree, pdf::Dict{{"Type", pdf::name("Pages")},
                                  {"Kids", std::move(kids)},
                                  {"Count", static_cast<std::int64_t>(page_count)}});
  const std::uint32_t catalog =
      writer.add(pdf::Dict{{"Type", pdf::name("Catalog")}, {"Pages", pdf::ref(page_tree)}});
  writer.set_root(pdf::ref(catalog));
  auto bytes = writer.finish();
  if (!bytes.ok()) return err(encode_error(msg::kSave + bytes.error()));
  result.pdf = std::move(bytes).value();
  return result;
}

namespace {

// The shortest decimal that reads back as `v`; JSON has no infinity or NaN, so those are null.
void append_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest form of a float needs at most 15 characters, so the buffer cannot run out.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// The objects are written by hand because nlohmann's default object sorts its keys and stores
// floats as doubles, which would print 0.1f with many more digits.
std::string composed_lines_json(const std::vector<ComposedLine>& lines) {
  std::string out = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ComposedLine& l = lines[i];
    if (i) out += ',';
    out += "{\"page\":" + std::to_string(l.page) + ",\"text\":";
    // With `replace`, invalid UTF-8 becomes U+FFFD instead of making dump throw; Hangul is written
    // as it is, not as escapes.
    out += nlohmann::json(l.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ",\"left\":";
    append_float(out, l.left);
    out += ",\"top\":";
    append_float(out, l.top);
    out += ",\"width\":";
    append_float(out, l.width);
    out += ",\"height\":";
    append_float(out, l.height);
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::vector<ComposedLine>, std::string> parse_composed_lines(std::string_view text) {
  // The order matters: the code below picks fields by index, with page at 0, text at 1 and the
  // four numbers from 2 on.
  static constexpr json::FieldSpec kFields[] = {{"page"}, {"text"},  {"left"},
                                                {"top"},  {"width"}, {"height"}};
  static constexpr json::RecordShape kShape{"struct ComposedLine", kFields};

  auto tree = json::parse_strict(text);
  if (!tree.ok()) return err(tree.error().describe());
  auto items = json::as_array(*tree, "text index");
  if (!items.ok()) return err(items.error().describe());

  const auto as_float = [](const json::Node& n, std::string_view what) -> Result<float> {
    std::string digits;
    if (n.type == json::Node::Type::Float) {
      digits = n.text;
    } else if (n.type == json::Node::Type::Unsigned) {
      digits = std::to_string(n.unsigned_value);
    } else {
      return err(json::error_at(n, json::Fault::WrongType,
                                "invalid type for " + std::string(what) + ", expected f32")
                     .describe());
    }
    float v = 0;
    // Parsing the digits straight to float, with no double in between, restores the exact value
    // that was written. Leftover characters and numbers too large for a float are errors.
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
      return err(
          json::error_at(n, json::Fault::OutOfRange, "invalid value for " + std::string(what))
              .describe());
    }
    return v;
  };

  std::vector<ComposedLine> lines;
  for (const json::Node& item : (*items)->items) {
    auto fields = json::read_record(item, kShape);
    if (!fields.ok()) return err(fields.error().describe());
    auto page = json::as_u32(*(*fields)[0], "page");
    if (!page.ok()) return err(page.error().describe());
    // Tested before the narrowing cast, which would turn 65536 into page 0.
    if (*page > 65535) {
      return err(
          json::error_at(*(*fields)[0], json::Fault::OutOfRange, "page out of range").describe());
    }
    auto line_text = json::as_text(*(*fields)[1], "text");
    if (!line_text.ok()) return err(line_text.error().describe());
    ComposedLine line;
    line.page = static_cast<std::uint16_t>(*page);
    line.text = std::move(line_text).value();
    // Must list the members in the same order as fields 2 to 5 of kFields. The values are not
    // checked against the range 0 to 1.
    float* targets[] = {&line.left, &line.top, &line.width, &line.height};
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = as_float(*(*fields)[2 + i], kFields[2 + i].name);
      if (!v.ok()) return err(v.error());
      *targets[i] = *v;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vantrope::view
