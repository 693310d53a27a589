#include "pdf_tag_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "render/pdf_render.hpp"
#include "vantrope/doc-formats/pdf_content.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::formats::pdf_detail {
namespace {

// The check draws a tag at this many pixels to its font size, enough to tell any two of a tag's
// characters apart, and refuses to judge below the smaller figure.
constexpr float kPixelsPerEm = 48;
constexpr float kFewestPixelsPerEm = 12;
constexpr float kMaxAreaPixels = 4096;
// A pixel is marked when one of its channels differs by this much.
constexpr int kInk = 40;
// How far a character's mark may reach past its box, and the pen's least advance, in ems.
constexpr float kCellMargin = 0.35f;
constexpr float kLeastAdvance = 0.1f;
// Two marks are one where they share more than this part of the smaller; two characters look
// alike where their shapes agree this far.
constexpr double kMostShared = 0.3;
constexpr double kAlike = 0.9;

bool is_blank(char c) { return utf8::is_white_space(char32_t{static_cast<unsigned char>(c)}); }

// The text render mode in effect at each operation: set by "Tr", saved and restored with the
// graphics state.
std::vector<int> render_modes(const std::vector<PdfOperation>& operations) {
  std::vector<int> modes;
  modes.reserve(operations.size());
  int mode = 0;
  std::vector<int> saved;
  for (const auto& operation : operations) {
    modes.push_back(mode);
    const auto& operands = operation.operands;
    if (operation.op == "Tr" && !operands.empty()) {
      if (operands[0].kind == PdfOperandKind::Integer) {
        mode = operands[0].integer < -1 || operands[0].integer > 8
                   ? -1
                   : static_cast<int>(operands[0].integer);
      } else if (operands[0].kind == PdfOperandKind::Real) {
        mode = std::isfinite(operands[0].real) && std::fabs(operands[0].real) < 9
                   ? static_cast<int>(operands[0].real)
                   : -1;
      }
    } else if (operation.op == "q") {
      saved.push_back(mode);
    } else if (operation.op == "Q" && !saved.empty()) {
      mode = saved.back();
      saved.pop_back();
    }
  }
  return modes;
}

// The text rise in effect at each operation, as written: set by "Ts", saved and restored with
// the graphics state.
std::vector<PdfOperand> text_rises(const std::vector<PdfOperation>& operations) {
  std::vector<PdfOperand> rises;
  rises.reserve(operations.size());
  PdfOperand rise = PdfOperand::integer_value(0);
  std::vector<PdfOperand> saved;
  for (const auto& operation : operations) {
    rises.push_back(rise);
    const auto& operands = operation.operands;
    if (operation.op == "Ts" && !operands.empty() &&
        (operands[0].kind == PdfOperandKind::Integer || operands[0].kind == PdfOperandKind::Real)) {
      rise = operands[0];
    } else if (operation.op == "q") {
      saved.push_back(rise);
    } else if (operation.op == "Q" && !saved.empty()) {
      rise = std::move(saved.back());
      saved.pop_back();
    }
  }
  return rises;
}

// A rise that puts a glyph far off any page without changing how far it moves the pen: a
// hidden character keeps its place in the line whatever its font or render mode. (A render
// mode cannot hide it: MuPDF draws Type 3 glyphs in the invisible mode too.)
PdfOperand raised(const PdfOperand& rise) {
  double value =
      rise.kind == PdfOperandKind::Integer ? static_cast<double>(rise.integer) : rise.real;
  if (!std::isfinite(value)) value = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value + 1e6);
  return PdfOperand::real_value(text);
}

void split_show(const PdfOperation& operation, const std::vector<const WrittenTag*>& tags,
                const PdfOperand& rise, int shown, std::vector<PdfOperation>& out) {
  const auto& operands = operation.operands;
  std::vector<PdfOperand> items;
  if (operation.op == "TJ") {
    if (operands.empty() || operands[0].kind != PdfOperandKind::Array) {
      out.push_back(operation);
      return;
    }
    items = operands[0].items;
  } else {
    if (operands.empty()) {
      out.push_back(operation);
      return;
    }
    // The next-line operators are the line move, their spacing and a plain show.
    if (operation.op == "\"" && operands.size() >= 3) {
      out.push_back({"Tw", {operands[0]}});
      out.push_back({"Tc", {operands[1]}});
    }
    if (operation.op == "'" || operation.op == "\"") out.push_back({"T*", {}});
    items = {operands.back()};
  }
  const auto tag_char = [&](std::size_t element, std::size_t byte) -> int {
    for (const WrittenTag* tag : tags) {
      std::size_t e = tag->kind == PdfSegmentKind::ArrayElement ? tag->element : 0;
      if (e == element && byte >= tag->begin && byte < tag->begin + tag->text.size()) {
        return static_cast<int>(byte - tag->begin);
      }
    }
    return -1;
  };
  const PdfOperand hidden = raised(rise);
  bool current = false;  // whether the characters written now are hidden
  std::vector<PdfOperand> run;
  const auto flush = [&] {
    if (run.empty()) return;
    PdfOperand array;
    array.kind = PdfOperandKind::Array;
    array.items = std::move(run);
    run.clear();
    out.push_back({"TJ", {std::move(array)}});
  };
  const auto hide = [&](bool wanted) {
    if (wanted == current) return;
    flush();
    out.push_back({"Ts", {wanted ? hidden : rise}});
    current = wanted;
  };

  for (std::size_t e = 0; e < items.size(); ++e) {
    const auto& item = items[e];
    if (item.kind != PdfOperandKind::String) {
      run.push_back(item);
      continue;
    }
    std::string bytes;
    for (std::size_t b = 0; b < item.text.size(); ++b) {
      int j = tag_char(e, b);
      bool wanted = j >= 0 && j != shown;
      if (wanted != current) {
        if (!bytes.empty()) run.push_back(PdfOperand::string(std::move(bytes)));
        bytes.clear();
        hide(wanted);
      }
      bytes += item.text[b];
    }
    if (!bytes.empty() || item.text.empty()) run.push_back(PdfOperand::string(std::move(bytes)));
  }
  flush();
  hide(false);
}

float along(ShownPoint p, ShownPoint dir) { return p.x * dir.x + p.y * dir.y; }

ShownRect box_of(const ShownChar& c) {
  ShownRect r{c.corners[0].x, c.corners[0].y, c.corners[0].x, c.corners[0].y};
  for (const auto& p : c.corners) {
    r.x0 = std::min(r.x0, p.x);
    r.y0 = std::min(r.y0, p.y);
    r.x1 = std::max(r.x1, p.x);
    r.y1 = std::max(r.y1, p.y);
  }
  return r;
}

ShownRect grown(ShownRect r, float by) { return {r.x0 - by, r.y0 - by, r.x1 + by, r.y1 + by}; }

bool inside(ShownPoint p, ShownRect bounds) {
  constexpr float kSlack = 0.5f;
  return p.x >= bounds.x0 - kSlack && p.y >= bounds.y0 - kSlack && p.x <= bounds.x1 + kSlack &&
         p.y <= bounds.y1 + kSlack;
}

// Whether the character's pen stays on the page, from where it starts to where it ends; its
// ascent and descent are the marks' to show.
bool on_page(const ShownChar& c, ShownRect bounds) {
  ShownPoint end{c.origin.x + c.corners[1].x - c.corners[0].x,
                 c.origin.y + c.corners[1].y - c.corners[0].y};
  return inside(c.origin, bounds) && inside(end, bounds);
}

// Where a tag stands in the text read back: its characters other than white space in one line,
// in order, with nothing between them but the spaces that readers put where they see a gap.
struct Placement {
  ShownPoint dir;
  std::vector<ShownChar> chars;
  std::vector<std::size_t> of;  // for each character of the tag, its entry in `chars`, or npos
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The tag's one place in the text read back; none when it is not there, or there twice.
std::optional<Placement> find_tag(const std::vector<ShownLine>& lines, const std::string& tag) {
  std::string sought;
  std::vector<std::size_t> of;
  for (char c : tag) {
    of.push_back(is_blank(c) ? kNone : sought.size());
    if (!is_blank(c)) sought += c;
  }
  if (sought.empty()) return std::nullopt;
  std::optional<Placement> found;
  for (const auto& line : lines) {
    const auto& chars = line.chars;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      std::vector<ShownChar> matched;
      std::size_t j = 0;
      for (std::size_t at = i; at < chars.size() && j < sought.size(); ++at) {
        if (chars[at].c == char32_t{static_cast<unsigned char>(sought[j])}) {
          matched.push_back(chars[at]);
          ++j;
        } else if (j == 0 || !utf8::is_white_space(chars[at].c)) {
          break;
        }
      }
      if (j < sought.size()) continue;
      if (found) return std::nullopt;
      found = Placement{line.dir, std::move(matched), of};
    }
  }
  return found;
}

// The room the value had: how far along its line it reached, and the boxes of its characters,
// found in the original page's text where the tag now begins.
struct Room {
  bool known = false;
  float end = -std::numeric_limits<float>::infinity();
  std::vector<ShownRect> boxes;
};

Room value_room(const std::vector<ShownLine>& lines, const Placement& tag,
                std::size_t value_chars) {
  const ShownChar& first = tag.chars.front();
  const float slack = 0.01f + 0.001f * first.size;
  for (const auto& line : lines) {
    for (std::size_t i = 0; i < line.chars.size(); ++i) {
      const ShownChar& c = line.chars[i];
      if (std::fabs(c.origin.x - first.origin.x) > slack ||
          std::fabs(c.origin.y - first.origin.y) > slack) {
        continue;
      }
      Room room;
      room.known = true;
      for (std::size_t k = i;
           k < line.chars.size() && k < i + std::max<std::size_t>(value_chars, 1); ++k) {
        room.boxes.push_back(box_of(line.chars[k]));
        for (const auto& p : line.chars[k].corners)
          room.end = std::max(room.end, along(p, tag.dir));
      }
      return room;
    }
  }
  return Room();
}

// Pixels of an image that cover a page rectangle: [x0, x1) by [y0, y1), within the image.
struct PixelRect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
};

PixelRect pixels_of(const ShownImage& image, ShownRect r) {
  const auto to_pixel = [&](float v, float origin, int limit) {
    float p = (v - origin) * image.scale;
    if (!(p > 0)) return 0;
    return p >= static_cast<float>(limit) ? limit : static_cast<int>(p);
  };
  // The far edges take in the pixel they end in.
  return {to_pixel(r.x0, image.x0, image.width), to_pixel(r.y0, image.y0, image.height),
          std::min(image.width, to_pixel(r.x1, image.x0, image.width) + (r.x1 > r.x0 ? 1 : 0)),
          std::min(image.height, to_pixel(r.y1, image.y0, image.height) + (r.y1 > r.y0 ? 1 : 0))};
}

int difference(const std::uint8_t* a, const std::uint8_t* b) {
  int d = 0;
  for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(int{a[i]} - int{b[i]}));
  return d;
}

// The pixels of one character's cell where the page with that character shown differs from the
// page with no character of the tag shown.
struct Mark {
  PixelRect cell;
  std::vector<bool> set;  // row by row over the cell
  std::size_t count = 0;
  PixelRect bounds;  // of the set pixels, empty when none

  bool at(int x, int y) const {
    if (x < cell.x0 || x >= cell.x1 || y < cell.y0 || y >= cell.y1) return false;
    return set[static_cast<std::size_t>(y - cell.y0) * static_cast<std::size_t>(cell.x1 - cell.x0) +
               static_cast<std::size_t>(x - cell.x0)];
  }
};

Mark mark_of(const ShownImage& ground, const ShownImage& shown, ShownRect cell_area) {
  Mark mark;
  mark.cell = pixels_of(ground, cell_area);
  const int w = std::max(0, mark.cell.x1 - mark.cell.x0);
  const int h = std::max(0, mark.cell.y1 - mark.cell.y0);
  mark.cell.x1 = mark.cell.x0 + w;
  mark.cell.y1 = mark.cell.y0 + h;
  mark.set.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), false);
  mark.bounds = {mark.cell.x1, mark.cell.y1, mark.cell.x0, mark.cell.y0};
  for (int y = mark.cell.y0; y < mark.cell.y1; ++y) {
    for (int x = mark.cell.x0; x < mark.cell.x1; ++x) {
      if (difference(ground.pixel(x, y), shown.pixel(x, y)) < kInk) continue;
      mark.set[static_cast<std::size_t>(y - mark.cell.y0) * static_cast<std::size_t>(w) +
               static_cast<std::size_t>(x - mark.cell.x0)] = true;
      ++mark.count;
      mark.bounds = {std::min(mark.bounds.x0, x), std::min(mark.bounds.y0, y),
                     std::max(mark.bounds.x1, x + 1), std::max(mark.bounds.y1, y + 1)};
    }
  }
  return mark;
}

std::size_t shared_pixels(const Mark& a, const Mark& b) {
  std::size_t shared = 0;
  for (int y = std::max(a.bounds.y0, b.bounds.y0); y < std::min(a.bounds.y1, b.bounds.y1); ++y) {
    for (int x = std::max(a.bounds.x0, b.bounds.x0); x < std::min(a.bounds.x1, b.bounds.x1); ++x) {
      if (a.at(x, y) && b.at(x, y)) ++shared;
    }
  }
  return shared;
}

// Whether two marks have one shape wherever they stand, a pixel or two of rounding aside.
bool alike(const Mark& a, const Mark& b) {
  const int aw = a.bounds.x1 - a.bounds.x0;
  const int ah = a.bounds.y1 - a.bounds.y0;
  const int bw = b.bounds.x1 - b.bounds.x0;
  const int bh = b.bounds.y1 - b.bounds.y0;
  if (std::abs(aw - bw) > 2 || std::abs(ah - bh) > 2) return false;
  double best = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      std::size_t shared = 0;
      for (int y = a.bounds.y0; y < a.bounds.y1; ++y) {
        for (int x = a.bounds.x0; x < a.bounds.x1; ++x) {
          if (a.at(x, y) &&
              b.at(x - a.bounds.x0 + b.bounds.x0 + dx, y - a.bounds.y0 + b.bounds.y0 + dy)) {
            ++shared;
          }
        }
      }
      double both = static_cast<double>(a.count + b.count - shared);
      if (both > 0) best = std::max(best, static_cast<double>(shared) / both);
    }
  }
  return best >= kAlike;
}

// A tag on its page, with what the check needs of it.
struct CheckedTag {
  const WrittenTag* tag = nullptr;
  Placement placement;
  Room room;
  float size = 0;  // the largest font size of its characters
  DrawRequest request;
};

std::optional<std::vector<ShownImage>> draw_with(ShownPdf& shown, int page,
                                                 const std::vector<PdfOperation>& operations,
                                                 const std::vector<const WrittenTag*>& tags,
                                                 int character,
                                                 const std::vector<DrawRequest>& requests) {
  auto content = encode_pdf_content(with_tag_characters(operations, tags, character));
  if (!content.ok() || !shown.replace_page_content(page, *content)) return std::nullopt;
  return shown.draw(page, requests);
}

// The ground under the tag, where it runs past the value's room, must be as clear as the
// value's own: the colour found most under the value, within the ink threshold.
bool clear_beyond_room(const CheckedTag& checked, const ShownImage& ground) {
  std::vector<ShownRect> sample = checked.room.boxes;
  if (sample.empty()) sample.push_back(box_of(checked.placement.chars.front()));
  std::vector<int> channels[3];
  for (const auto& box : sample) {
    PixelRect r = pixels_of(ground, box);
    for (int y = r.y0; y < r.y1; ++y) {
      for (int x = r.x0; x < r.x1; ++x) {
        for (int c = 0; c < 3; ++c) channels[c].push_back(ground.pixel(x, y)[c]);
      }
    }
  }
  if (channels[0].empty()) return false;
  std::uint8_t colour[3];
  for (int c = 0; c < 3; ++c) {
    auto middle = channels[c].begin() + static_cast<std::ptrdiff_t>(channels[c].size() / 2);
    std::nth_element(channels[c].begin(), middle, channels[c].end());
    colour[c] = static_cast<std::uint8_t>(*middle);
  }
  const float beyond = checked.room.end + 0.05f * checked.size;
  std::vector<bool> seen(
      static_cast<std::size_t>(ground.width) * static_cast<std::size_t>(ground.height), false);
  std::size_t zone = 0;
  std::size_t stained = 0;
  for (const auto& c : checked.placement.chars) {
    PixelRect r = pixels_of(ground, box_of(c));
    for (int y = r.y0; y < r.y1; ++y) {
      for (int x = r.x0; x < r.x1; ++x) {
        auto index = static_cast<std::size_t>(y) * static_cast<std::size_t>(ground.width) +
                     static_cast<std::size_t>(x);
        if (seen[index]) continue;
        seen[index] = true;
        ShownPoint centre{ground.x0 + (static_cast<float>(x) + 0.5f) / ground.scale,
                          ground.y0 + (static_cast<float>(y) + 0.5f) / ground.scale};
        if (along(centre, checked.placement.dir) <= beyond) continue;
        ++zone;
        if (difference(ground.pixel(x, y), colour) >= kInk) ++stained;
      }
    }
  }
  return stained <= std::max<std::size_t>(3, zone / 200);
}

// Each character's mark: there, its own, and unlike those of the tag's other characters.
bool marks_hold(const CheckedTag& checked, const std::vector<std::optional<Mark>>& marks) {
  const std::string& text = checked.tag->text;
  const float pixels_per_em = checked.size * checked.request.scale;
  const auto least = static_cast<std::size_t>(
      std::max(4.0, 0.004 * static_cast<double>(pixels_per_em) * pixels_per_em));
  for (std::size_t j = 0; j < marks.size(); ++j) {
    if (!marks[j]) continue;
    if (marks[j]->count < least) return false;
    for (std::size_t k = 0; k < j; ++k) {
      if (!marks[k]) continue;
      const double smaller = static_cast<double>(std::min(marks[j]->count, marks[k]->count));
      if (static_cast<double>(shared_pixels(*marks[j], *marks[k])) > kMostShared * smaller) {
        return false;
      }
      if (text[j] != text[k] && alike(*marks[j], *marks[k])) return false;
    }
  }
  return true;
}

bool page_tags_drawn(ShownPdf& shown, ShownPdf& before, int page,
                     const std::vector<PdfOperation>& operations,
                     const std::vector<const WrittenTag*>& tags) {
  const auto modes = render_modes(operations);
  for (const WrittenTag* tag : tags) {
    if (tag->operation >= operations.size()) return false;
    int mode = modes[tag->operation];
    // Invisible text (3, 7) or a mode that readers do not know shows no tag.
    if (mode < 0 || mode > 7 || mode == 3 || mode == 7) return false;
  }
  auto bounds = shown.page_bounds(page);
  auto lines = shown.page_text(page);
  auto old_lines = before.page_text(page);
  if (!bounds || !lines || !old_lines) return false;

  std::vector<CheckedTag> checked;
  std::vector<DrawRequest> requests;
  std::size_t longest = 0;
  for (const WrittenTag* tag : tags) {
    auto placement = find_tag(*lines, tag->text);
    if (!placement) return false;
    CheckedTag c;
    c.tag = tag;
    ShownRect area = box_of(placement->chars.front());
    for (std::size_t j = 0; j < placement->chars.size(); ++j) {
      const ShownChar& ch = placement->chars[j];
      if (!(ch.size > 0) || !std::isfinite(ch.size)) return false;
      c.size = std::max(c.size, ch.size);
      ShownRect box = box_of(ch);
      if (!on_page(ch, *bounds)) return false;
      area = {std::min(area.x0, box.x0), std::min(area.y0, box.y0), std::max(area.x1, box.x1),
              std::max(area.y1, box.y1)};
      if (j > 0 &&
          along(ch.origin, placement->dir) - along(placement->chars[j - 1].origin, placement->dir) <
              kLeastAdvance * placement->chars[j - 1].size) {
        return false;
      }
    }
    area = grown(area, 0.5f * c.size);
    area = {std::max(area.x0, bounds->x0), std::max(area.y0, bounds->y0),
            std::min(area.x1, bounds->x1), std::min(area.y1, bounds->y1)};
    float scale = kPixelsPerEm / c.size;
    const float side = std::max(area.x1 - area.x0, area.y1 - area.y0);
    if (!(side > 0)) return false;
    scale = std::min(scale, kMaxAreaPixels / side);
    if (scale * c.size < kFewestPixelsPerEm) return false;
    c.request = {area, scale};
    c.room = value_room(*old_lines, *placement, tag->value_chars);
    c.placement = std::move(*placement);
    requests.push_back(c.request);
    checked.push_back(std::move(c));
    longest = std::max(longest, tag->text.size());
  }

  auto ground = draw_with(shown, page, operations, tags, -1, requests);
  if (!ground || ground->size() != checked.size()) return false;
  std::vector<std::vector<std::optional<Mark>>> marks(checked.size());
  for (std::size_t j = 0; j < longest; ++j) {
    auto images = draw_with(shown, page, operations, tags, static_cast<int>(j), requests);
    if (!images || images->size() != checked.size()) return false;
    for (std::size_t t = 0; t < checked.size(); ++t) {
      const auto& c = checked[t];
      if (j >= c.tag->text.size()) continue;
      const std::size_t at = c.placement.of[j];
      if (at == kNone) {
        marks[t].emplace_back();
        continue;
      }
      ShownRect cell = grown(box_of(c.placement.chars[at]), kCellMargin * c.size);
      marks[t].push_back(mark_of((*ground)[t], (*images)[t], cell));
    }
  }
  for (std::size_t t = 0; t < checked.size(); ++t) {
    if (!marks_hold(checked[t], marks[t])) return false;
    if (!clear_beyond_room(checked[t], (*ground)[t])) return false;
  }
  return true;
}

}  // namespace

std::vector<PdfOperation> with_tag_characters(const std::vector<PdfOperation>& operations,
                                              const std::vector<const WrittenTag*>& tags,
                                              int shown) {
  const auto rises = text_rises(operations);
  std::map<std::size_t, std::vector<const WrittenTag*>> by_operation;
  for (const WrittenTag* tag : tags) by_operation[tag->operation].push_back(tag);
  std::vector<PdfOperation> out;
  out.reserve(operations.size() + 4 * tags.size());
  for (std::size_t k = 0; k < operations.size(); ++k) {
    auto it = by_operation.find(k);
    if (it == by_operation.end()) {
      out.push_back(operations[k]);
      continue;
    }
    split_show(operations[k], it->second, rises[k], shown, out);
  }
  return out;
}

bool tags_drawn(ByteView original, ByteView sealed, const std::vector<PdfPageContent>& pages,
                const std::vector<WrittenTag>& tags) {
  std::map<std::size_t, std::vector<const WrittenTag*>> by_page;
  for (const auto& tag : tags) {
    if (tag.text.size() > kMaxCheckedTagChars) return false;
    if (tag.page >= pages.size()) return false;
    bool blank = std::all_of(tag.text.begin(), tag.text.end(), is_blank);
    if (!blank) by_page[tag.page].push_back(&tag);
  }
  if (by_page.empty()) return true;
  auto shown = ShownPdf::open(sealed);
  auto before = ShownPdf::open(original);
  if (!shown || !before) return false;
  for (const auto& [page, on_page] : by_page) {
    if (!page_tags_drawn(*shown, *before, static_cast<int>(page), pages[page].operations,
                         on_page)) {
      return false;
    }
  }
  return true;
}

}  // namespace vantrope::formats::pdf_detail
