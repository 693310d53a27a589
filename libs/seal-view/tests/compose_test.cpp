/*
 * Checks the text-to-PDF composer from the outside: paragraphs are set in the system font, the PDF
 * is saved to a temporary directory, and the qpdf program reads its objects and image samples
 * back. Expected line widths are measured again from the font by advance_sum instead of being
 * taken from the composer's line records. Further tests cover font loading, the page limit, the
 * darkening of single pixels and the JSON form of the lines. The fixture's tests need an installed
 * system font, and those that read the PDF back need qpdf.
 */
#include "vantrope/seal-view/compose.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/seal-view/font.hpp"
#include "vantrope/support/utf8.hpp"
#include "vantrope/testing/process.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::view {
namespace {

namespace fs = std::filesystem;
using layout::kRasterHeight;
using layout::kRasterWidth;
using vantrope::testing::run_program;
using vantrope::testing::RunResult;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

// Loaded once and shared by the tests. A failed load yields empty bytes, which the fixture's SetUp
// turns into a test failure.
const Bytes& system_font() {
  static const Bytes font = [] {
    auto f = load_system_font();
    return f.ok() ? f.value() : Bytes{};
  }();
  return font;
}

// Width in pixels of the text at size 24, from the glyph advances alone. The font must parse,
// since `face` is used unchecked; decode_at moves `i` forward.
float advance_sum(std::string_view text) {
  auto face = FontFace::parse(system_font());
  const float s = 24.0f / static_cast<float>(face->ascender() - face->descender());
  float w = 0;
  for (std::size_t i = 0; i < text.size();)
    w += face->advance(face->glyph_for(utf8::decode_at(text, i))) * s;
  return w;
}

class ComposeTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so advance_sum is not reached
  // without a font.
  void SetUp() override { ASSERT_FALSE(system_font().empty()) << "no system font installed"; }

  // A failure is recorded but not fatal here: the caller gets an empty result and goes on to its
  // own assertions.
  ComposedPdf compose(const std::vector<std::string>& paragraphs) {
    auto r = compose_text_pdf(paragraphs, system_font());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? std::move(r).value() : ComposedPdf{};
  }

  // The file name is fixed, so a second save within one test replaces the first PDF.
  std::string save(const Bytes& pdf) {
    const auto path = (dir_ / "composed.pdf").string();
    write_bytes(path, pdf);
    return path;
  }

  // The decoded RGB samples of an image object.
  std::string samples(const std::string& path, int object) {
    return run_program(
               {"qpdf", "--show-object=" + std::to_string(object), "--filtered-stream-data", path})
        .out;
  }

  TempDir dir_{"vx-compose"};
};

std::vector<std::string> numbered(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("Line " + std::to_string(i + 1));
  return v;
}

// An indirect reference as PDF writes it, with generation 0.
std::string ref(int n) { return std::to_string(n) + " 0 R"; }

// The cases sit at the edges of the 43 line slots a page holds: no paragraphs give no pages, 43
// fill one page and 44 need a second.
TEST_F(ComposeTest, ObjectLayoutAndPaginationReadBackWithQpdf) {
  struct Case {
    int paragraphs;
    int pages;
  };
  for (const Case c : {Case{0, 0}, Case{43, 1}, Case{44, 2}}) {
    SCOPED_TRACE(c.paragraphs);
    const ComposedPdf out = compose(numbered(c.paragraphs));
    ASSERT_EQ(out.lines.size(), static_cast<std::size_t>(c.paragraphs));
    const std::string path = save(out.pdf);
    EXPECT_EQ(std::string(out.pdf.begin(), out.pdf.begin() + 9), "%PDF-1.5\n");

    const RunResult check = run_program({"qpdf", "--check", path});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;

    // In this qpdf format, element 0 is a header with the highest object number and element 1 maps
    // names such as "obj:1 0 R" to objects.
    const auto json = nlohmann::json::parse(
        run_program({"qpdf", "--json=2", "--json-key=qpdf", path}).out)["qpdf"];
    // One page tree, four objects for each page and one catalog: two pages make 10 objects, an
    // empty document 2.
    EXPECT_EQ(json[0]["maxobjectid"], 4 * c.pages + 2);
    const auto& obj = json[1];
    const auto& tree = obj["obj:1 0 R"]["value"];
    EXPECT_EQ(tree["/Type"], "/Pages");
    EXPECT_EQ(tree["/Count"], c.pages);
    ASSERT_EQ(tree["/Kids"].size(), static_cast<std::size_t>(c.pages));
    for (int k = 0; k < c.pages; ++k) {
      // Page 0 owns objects 2 to 5 and page 1 owns 6 to 9, each in the order image, content,
      // resources, page.
      const int image = 4 * k + 2, content = image + 1, resources = image + 2, page = image + 3;
      EXPECT_EQ(tree["/Kids"][k], ref(page));
      const auto& img = obj["obj:" + ref(image)]["stream"]["dict"];
      EXPECT_EQ(img["/Type"], "/XObject");
      EXPECT_EQ(img["/Subtype"], "/Image");
      EXPECT_EQ(img["/Width"], 1240);
      EXPECT_EQ(img["/Height"], 1754);
      EXPECT_EQ(img["/ColorSpace"], "/DeviceRGB");
      EXPECT_EQ(img["/BitsPerComponent"], 8);
      EXPECT_EQ(img["/Filter"], "/FlateDecode");
      EXPECT_FALSE(obj["obj:" + ref(content)]["stream"]["dict"].contains("/Filter"));
      // The content stream has no filter, so its raw bytes are the operators themselves. The
      // matrix stretches the unit-square image over the whole 595 by 842 page.
      EXPECT_EQ(run_program(
                    {"qpdf", "--show-object=" + std::to_string(content), "--raw-stream-data", path})
                    .out,
                "q 595 0 0 842 0 0 cm /Im0 Do Q");
      EXPECT_EQ(obj["obj:" + ref(resources)]["value"],
                nlohmann::json::parse(R"({"/XObject": {"/Im0": ")" + ref(image) + "\"}}"));
      const auto& p = obj["obj:" + ref(page)]["value"];
      EXPECT_EQ(p["/Type"], "/Page");
      EXPECT_EQ(p["/Parent"], "1 0 R");
      EXPECT_EQ(p["/Contents"], ref(content));
      EXPECT_EQ(p["/Resources"], ref(resources));
      EXPECT_EQ(p["/MediaBox"], nlohmann::json::parse("[0, 0, 595, 842]"));
      // Three bytes for each pixel, 6,524,880 in all, which shows that the compressed image
      // decodes to its full size.
      EXPECT_EQ(samples(path, image).size(), 1240u * 1754u * 3u);
    }
    // The catalog comes last, right after the final page: object 10 for two pages.
    const int catalog = 4 * c.pages + 2;
    EXPECT_EQ(obj["obj:" + ref(catalog)]["value"]["/Type"], "/Catalog");
    EXPECT_EQ(obj["obj:" + ref(catalog)]["value"]["/Pages"], "1 0 R");
    EXPECT_EQ(obj["trailer"]["value"]["/Root"], ref(catalog));
  }
}

TEST_F(ComposeTest, LineSlotsAndRectangles) {
  // The left margin is 90 of the raster's 1240 pixels, and a line's rectangle is 25.2 of its 1754
  // pixels high.
  const float left = 90.0f / 1240.0f, height = 25.2f / 1754.0f;
  std::vector<std::string> paragraphs = numbered(43);
  paragraphs.push_back("Forty-four");
  paragraphs.insert(paragraphs.begin() + 1, "   ");   // spaces only: a blank slot
  paragraphs.insert(paragraphs.begin() + 2, "\t\t");  // tabs only: a blank slot
  const ComposedPdf out = compose(paragraphs);

  struct Expect {
    std::size_t index;  // in out.lines
    std::uint16_t page;
    int slot;
    std::string text;
  };
  // 46 slots: "Line 1", two blanks, "Line 2".."Line 41" fill page 0; the rest go to page 1.
  const std::vector<Expect> cases = {
      {0, 0, 0, "Line 1"},   {1, 0, 3, "Line 2"},      {40, 0, 42, "Line 41"},
      {41, 1, 0, "Line 42"}, {43, 1, 2, "Forty-four"},
  };
  ASSERT_EQ(out.lines.size(), 44u);
  for (const auto& e : cases) {
    SCOPED_TRACE(e.text);
    const ComposedLine& l = out.lines[e.index];
    EXPECT_EQ(l.text, e.text);
    EXPECT_EQ(l.page, e.page);
    // Baselines start at 114 and lie 36 pixels apart, and a rectangle begins 19.68 above its
    // baseline: slot 3 has baseline 222 and top 202.32.
    EXPECT_FLOAT_EQ(l.top, (114.0f + 36.0f * e.slot - 19.68f) / 1754.0f);
    EXPECT_EQ(l.left, left);
    EXPECT_EQ(l.height, height);
    EXPECT_FLOAT_EQ(l.width, advance_sum(e.text) / 1240.0f);
  }
}

TEST_F(ComposeTest, WrappingRules) {
  // Long enough to wrap, with single spaces only, so that joining the lines with one space must
  // give the text back exactly.
  const std::string latin =
      "The quick brown fox jumps over the lazy dog while the careful reader counts every word "
      "that passes by, and then the fox jumps again over the sleeping dog.";
  const std::string korean =
      "이파일은전체암호화로봉인되어있습니다원문은이파일안에존재하지않습니다열람방법함께받은파일을"
      "앱에서열고발신자가보낸초대코드를입력하세요";
  const std::string url = "https://example.com/" + std::string(150, 'a');

  // Latin wraps only after a space, which is neither at the end nor at the start of a line.
  const ComposedPdf a = compose({latin});
  ASSERT_GE(a.lines.size(), 2u);
  std::string joined;
  for (const auto& l : a.lines) {
    EXPECT_NE(l.text.back(), ' ');
    EXPECT_NE(l.text.front(), ' ');
    // 1060 is the raster's width of 1240 less a 90 pixel margin on each side.
    EXPECT_LE(l.width * 1240.0f, 1060.0f);
    joined += (joined.empty() ? "" : " ") + l.text;
  }
  EXPECT_EQ(joined, latin);
  // The first line is as long as it can be: its next word would not have fitted.
  const std::string next_word = a.lines[1].text.substr(0, a.lines[1].text.find(' '));
  EXPECT_GT(advance_sum(a.lines[0].text + " " + next_word), 1060.0f);

  // Korean wraps between any two syllables, with nothing added.
  const ComposedPdf k = compose({korean});
  ASSERT_GE(k.lines.size(), 2u);
  joined.clear();
  for (const auto& l : k.lines) joined += l.text;
  EXPECT_EQ(joined, korean);
  // A Hangul syllable takes 3 bytes in UTF-8, so this adds exactly the first syllable of the next
  // line.
  EXPECT_GT(advance_sum(k.lines[0].text + k.lines[1].text.substr(0, 3)), 1060.0f);

  // Leading spaces stay; a run of spaces across a break leaves no space on the next line; a
  // word wider than the page stands alone with width 1.
  std::string filled;
  while (advance_sum(filled + "wwww") < 1040.0f) filled += "ww ";
  // The line is already filled to near the limit, so the sixty spaces run over its end and "next"
  // has to start a new line.
  filled += std::string(60, ' ') + "next";
  const ComposedPdf m = compose({"    indented", "word " + url + " tail", filled});
  // One line from the indented paragraph, three from the one with the long address and two from
  // the filled one.
  ASSERT_EQ(m.lines.size(), 6u);
  EXPECT_EQ(m.lines[0].text, "    indented");
  EXPECT_EQ(m.lines[1].text, "word");
  EXPECT_EQ(m.lines[2].text, url);
  EXPECT_EQ(m.lines[2].width, 1.0f);
  EXPECT_EQ(m.lines[3].text, "tail");
  // The expected text is what precedes the long run of spaces, trimmed, so the line must not keep
  // spaces at its end.
  EXPECT_EQ(m.lines[4].text, std::string(utf8::trim(filled.substr(0, filled.find("   ")))));
  EXPECT_EQ(m.lines[5].text, "next");
}

TEST_F(ComposeTest, InkStaysInsideLineRectangles) {
  const ComposedPdf out = compose({"Hangul 한글 and Latin", "", "   indented gypsy quilt"});
  // The empty paragraph takes slot 1 without a record, so the third paragraph is lines[1] but is
  // drawn in slot 2, at baseline 114 + 2 * 36 = 186.
  ASSERT_EQ(out.lines.size(), 2u);
  const std::string path = save(out.pdf);
  // Object 2 is the image of the first page.
  const std::string rgb = samples(path, 2);
  ASSERT_EQ(rgb.size(), 1240u * 1754u * 3u);

  // Ink per line slot: baselines 114 and 186 (slot 2).
  int darkest = 255;
  // Both start beyond the possible range, so the first inked pixel of a line sets its minimum and
  // maximum.
  std::vector<int> min_x(2, kRasterWidth), max_x(2, -1);
  for (int y = 0; y < kRasterHeight; ++y) {
    for (int x = 0; x < kRasterWidth; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * kRasterWidth + x) * 3;
      const auto v = static_cast<unsigned char>(rgb[at]);
      if (v == 255) continue;
      EXPECT_TRUE(v == static_cast<unsigned char>(rgb[at + 1]) &&
                  v == static_cast<unsigned char>(rgb[at + 2]));
      // Each line may hold ink from 26 pixels above its baseline to 8 below it: rows 88 to 122 and
      // 160 to 194.
      const int slot = (y >= 114 - 26 && y <= 114 + 8)   ? 0
                       : (y >= 186 - 26 && y <= 186 + 8) ? 1
                                                         : -1;
      // Fatal, because a slot of -1 would index outside the two vectors just below.
      ASSERT_NE(slot, -1) << "ink outside the lines at " << x << "," << y;
      darkest = std::min<int>(darkest, v);
      min_x[slot] = std::min(min_x[slot], x);
      max_x[slot] = std::max(max_x[slot], x);
    }
  }
  // Some pixel has to be nearly black, so text drawn too faintly fails even when it is in the
  // right place.
  EXPECT_LT(darkest, 40);
  for (int i = 0; i < 2; ++i) {
    const float right = (out.lines[i].left + out.lines[i].width) * 1240.0f;
    // The tolerance is needed because a glyph's ink rarely ends exactly where its advance does.
    EXPECT_NEAR(max_x[i], right, 4.0f) << i;
  }
  EXPECT_NEAR(min_x[0], 90, 3);
  // The three leading spaces must push the ink to the right, so the indent is drawn and not merely
  // kept in the record.
  EXPECT_GT(min_x[1], 90 + advance_sum("   ") - 3);
}

TEST_F(ComposeTest, KoreanComposesWithHangulGlyphs) {
  auto face = FontFace::parse(system_font());
  ASSERT_TRUE(face);
  // Glyph 0 stands for a missing character, so a non-zero index shows that the font really covers
  // these syllables and the single jamo.
  for (char32_t c : {U'가', U'한', U'힣', U'ㄱ'}) EXPECT_NE(face->glyph_for(c), 0u) << int(c);

  // A character the font lacks is measured and drawn as glyph 0.
  EXPECT_EQ(face->glyph_for(U'\uE000'), 0u);
  // U+E000 is in the private use area; the test relies on the system font having no glyph for it,
  // as checked just above.
  const ComposedPdf missing = compose({"\uE000"});
  ASSERT_EQ(missing.lines.size(), 1u);
  EXPECT_FLOAT_EQ(missing.lines[0].width * 1240.0f, advance_sum("\uE000"));
}

TEST(ComposeErrors, FontsAndPageLimit) {
  const TempDir dir("vx-fonts");
  const std::string junk = (dir / "junk.ttf").string();
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // loader opens the file.
  std::ofstream(junk) << "not a font";
  const std::string missing = (dir / "missing.ttf").string();
  // The second listed path must exist on the test machine, since its size is read below.
  const std::string& real = system_font_paths()[1];

  auto found = load_first_font({missing, junk, real, missing});
  ASSERT_TRUE(found.ok());
  // The size tells which candidate was taken: the junk file, tried earlier, holds just 10 bytes.
  EXPECT_EQ(found->size(), fs::file_size(real));
  auto none = load_first_font({missing, junk});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "렌더 실패: 이 시스템에서 문서를 그릴 폰트를 찾지 못했습니다");

  auto bad = compose_text_pdf({"x"}, to_bytes("not a font"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "렌더 실패: 폰트를 해석할 수 없습니다");

  // 21,501 wrapped lines need 501 pages; one over-long paragraph counts all its lines.
  auto over = compose_text_pdf(std::vector<std::string>(21501, "x"), system_font());
  // At 43 slots a page, 500 pages hold 21,500 lines, so one more line makes page 501.
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(),
            "렌더 실패: 변환 결과가 너무 깁니다(501페이지). 문서를 나눠 보내세요.");
  const std::string word(60, 'w');
  // 530 is half of the 1060 pixel line, so each word needs a line of its own and 21,501 words make
  // 21,501 lines.
  ASSERT_GT(advance_sum(word), 530.0f);  // no two words share a line
  std::string long_paragraph;
  for (int i = 0; i < 21501; ++i) long_paragraph += word + " ";
  auto wrapped = compose_text_pdf({long_paragraph}, system_font());
  ASSERT_FALSE(wrapped.ok());
  // The message contains the page count, so equal texts mean both ways of reaching 501 pages are
  // counted alike.
  EXPECT_EQ(wrapped.error().display(), over.error().display());

  // 500 full pages are accepted.
  auto full = compose_text_pdf(std::vector<std::string>(21500, ""), system_font());
  ASSERT_TRUE(full.ok()) << full.error().display();
  // Blank paragraphs fill slots, and so pages, without leaving a line record.
  EXPECT_TRUE(full->lines.empty());
  const std::string text(full->pdf.begin(), full->pdf.end());
  // The page tree is stored uncompressed, so its count can be searched for in the raw bytes.
  EXPECT_NE(text.find("/Count 500 >>"), std::string::npos);
}

// The expected value is start * (1 - coverage), rounded: 255 at 0.5 is 127.5 and becomes 128, and
// 255 at 0.0041 is 253.95 and becomes 254.
TEST(DarkenGlyphCoverage, MultipliesByUncoveredShare) {
  struct Case {
    int start;
    int x;
    float coverage;
    int expected;
  };
  const std::vector<Case> cases = {
      {255, 5, 0.004f, 255},  // at the threshold: untouched
      {255, 5, 0.0041f, 254}, {255, 5, 0.5f, 128},    {128, 5, 0.5f, 64},
      {200, 5, 1.0f, 0},      {200, 5, 1.7f, 0},       // above 1 clamps to black
      {255, -1, 0.9f, 255},   {255, 1240, 0.9f, 255},  // off the page
  };
  for (const auto& c : cases) {
    PageRaster page{kRasterWidth, kRasterHeight,
                    std::vector<std::uint8_t>(kRasterWidth * kRasterHeight * 3,
                                              static_cast<std::uint8_t>(c.start))};
    // The glyph box's origin is (x - 2, 7): pixel (2, 3) of the box is page pixel (x, 10).
    darken_glyph_coverage(page, c.x - 2, 7, 2, 3, c.coverage);
    // For an x off the page, the nearest edge pixel is examined instead; it must still have its
    // starting value.
    const int px = std::clamp(c.x, 0, kRasterWidth - 1);
    // Row 10 is the box's top, 7, plus the pixel's row 3 inside the box.
    const std::size_t at = (10u * kRasterWidth + px) * 3;
    EXPECT_EQ(page.rgb[at], c.expected) << c.start << " " << c.coverage << " x=" << c.x;
    EXPECT_EQ(page.rgb[at + 2], c.expected);
  }
}

TEST(ComposedLinesJson, CompactFieldOrderAndRoundTrip) {
  const std::vector<ComposedLine> lines = {
      {1, "가 \"q\"\\", 90.0f / 1240.0f, 0.0f, 1.0f, 25.2f / 1754.0f},
      {65535, "x", 0.5f, 0.25f, 0.125f, 0.01f},
  };
  const std::string json = composed_lines_json(lines);
  // Starts after the opening bracket and ends with the first closing brace, so just the first
  // object is compared.
  EXPECT_EQ(json.substr(1, json.find('}')),
            "{\"page\":1,\"text\":\"가 \\\"q\\\"\\\\\",\"left\":0.07258064,\"top\":0,\"width\":1,"
            "\"height\":0.014367161}")
      << json;
  auto back = parse_composed_lines(json);
  ASSERT_TRUE(back.ok()) << back.error();
  // Exact equality holds because the digits written are enough to restore the same float.
  EXPECT_EQ(*back, lines);
  // 70000 does not fit the 16-bit page number, so it must be refused, not wrapped to 4464.
  EXPECT_FALSE(parse_composed_lines("[{\"page\":70000,\"text\":\"x\",\"left\":0,\"top\":0,"
                                    "\"width\":0,\"height\":0}]")
                   .ok());
  // The top level has to be an array; an object is refused even though it is valid JSON.
  EXPECT_FALSE(parse_composed_lines("{}").ok());
}

// JSON has no notation for infinity or NaN, so these are written as null. The largest and smallest
// positive floats check the range of the number format.
TEST(ComposedLinesJson, AValueThatIsNotFiniteIsNull) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    std::string_view written;
  } cases[] = {
      {kInf, "null"},
      {-kInf, "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.1f, "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The value goes into both `left` and `width`, while `top` and `height` stay finite, so a null
    // must appear in exactly those two places.
    const std::string text = composed_lines_json({{2, "x", c.value, 0.5f, c.value, 0.25f}});
    const std::string w(c.written);
    EXPECT_EQ(text, "[{\"page\":2,\"text\":\"x\",\"left\":" + w + ",\"top\":0.5,\"width\":" + w +
                        ",\"height\":0.25}]");
    // Any JSON reader takes it; the index reader reads back a finite value and refuses a null.
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    const auto back = parse_composed_lines(text);
    EXPECT_EQ(back.ok(), std::isfinite(c.value)) << text;
    if (back.ok()) {
      // Compared exactly, so even the smallest denormal, written as 1e-45, must come back
      // unchanged.
      EXPECT_EQ(back->at(0).width, c.value);
    }
  }
}

}  // namespace
}  // namespace vantrope::view
