// Page images: size, band, tiles, footer text and the errors of rendering.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "test_support.hpp"
#include "vantrope/seal-view/font.hpp"
#include "vantrope/seal-view/render.hpp"

namespace vantrope::view {
namespace {

namespace tp = test_pdf;
using testing::as_pdf;
using testing::decode_png;
using testing::Image;

const std::vector<int> kWhite = {255, 255, 255, 255};
// The band colour (11, 16, 32) at alpha 214 over white.
const std::vector<int> kBandOverWhite = {50, 54, 68, 255};

Image render(const std::string& pdf, int width, WatermarkText wm, std::uint16_t page = 0) {
  auto png = render_page(as_pdf(pdf), page, static_cast<std::uint16_t>(width), wm);
  EXPECT_TRUE(png.ok()) << png.error().display();
  return png.ok() ? decode_png(*png) : Image{};
}

TEST(RenderPage, SizeFollowsClampedWidthAndPageProportions) {
  struct Case {
    std::string box;
    int requested, width, height;
  };
  const std::vector<Case> cases = {
      {"0 0 612 792", 1200, 1200, 1553}, {"0 0 595 842", 1200, 1200, 1698},
      {"0 0 612 792", 100, 320, 414},    {"0 0 612 792", 0, 320, 414},
      {"0 0 612 792", 5000, 2200, 2847}, {"0 0 842 595", 1000, 1000, 707},
  };
  for (const Case& c : cases) {
    const Image img = render(tp::document({tp::page(c.box, "")}), c.requested, {"", ""});
    EXPECT_EQ(img.width, c.width) << c.box << " at " << c.requested;
    EXPECT_EQ(img.height, c.height) << c.box << " at " << c.requested;
    EXPECT_EQ(img.colour_type, 6) << "RGBA";
    EXPECT_EQ(img.bit_depth, 8);
  }
}

TEST(RenderPage, BandAtTheBottomAndWhiteAbove) {
  struct Case {
    int width;
    std::string tile;
    int band_height;
  };
  // Without tiles (blank or only spaces) and without footer text, every pixel is known.
  const std::vector<Case> cases = {{1200, "", 36}, {1200, "   ", 36}, {320, "", 20}};
  for (const Case& c : cases) {
    const Image img = render(tp::document({tp::page()}), c.width, {c.tile, ""});
    ASSERT_GT(img.width, 0);
    const int band_top = img.height - c.band_height;
    for (int y = 0; y < img.height; ++y) {
      const auto& expected = y < band_top ? kWhite : kBandOverWhite;
      for (int x = 0; x < img.width; ++x) {
        ASSERT_EQ(img.pixel(x, y), expected) << "width " << c.width << " at " << x << "," << y;
      }
    }
  }
}

// The lightest and darkest red channel in a square around (x, y).
std::pair<int, int> red_range(const Image& img, int x, int y, int r) {
  int lo = 255, hi = 0;
  for (int j = y - r; j <= y + r; ++j) {
    for (int i = x - r; i <= x + r; ++i) {
      lo = std::min<int>(lo, img.at(i, j)[0]);
      hi = std::max<int>(hi, img.at(i, j)[0]);
    }
  }
  return {lo, hi};
}

TEST(RenderPage, TilesAreRotatedPaleAndInPlace) {
  const Image img = render(tp::document({tp::page()}), 1200, {"WATERMARK", ""});
  ASSERT_EQ(img.width, 1200);
  // At width 1200 the tile is 153 x 48 pixels at size 30; the third row starts at y = 408
  // and its second tile at x = 182. Its first glyph lies around (214, 420), its last around
  // (309, 365): the text rises to the right.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{214, 420}, {309, 365}}) {
    const auto [lo, hi] = red_range(img, x, y, 4);
    // Full glyph coverage: (18, 22, 38) at opacity 0.13 over white.
    EXPECT_NEAR(lo, 224, 2) << x << "," << y;
    const auto* p = img.at(x, y);
    EXPECT_GE(p[0], 222) << "tiles are pale";
  }
  // Where the last glyph would be without the rotation, the page is white.
  EXPECT_EQ(red_range(img, 313, 434, 4).first, 255);
  // The space between rows holds no ink.
  EXPECT_EQ(red_range(img, 600, 300, 3).first, 255);
}

TEST(RenderPage, FooterTextKeepsItsCellsAndHangulIsBlank) {
  // Size 16 at width 1200: every glyph advances 7.28 pixels from x = 14.4, baseline 24 pixels
  // into the 36-pixel band. The two Hangul syllables are not in the font and stay blank.
  const Image img = render(tp::document({tp::page()}), 1200,
                           {"",
                            "AB\xED\x95\x9C\xEA\xB8\x80"
                            "CD"});
  ASSERT_EQ(img.height, 1553);
  const int band_top = 1553 - 36;
  const auto ink_in_columns = [&](int x0, int x1) {
    for (int y = band_top; y < img.height; ++y) {
      for (int x = x0; x <= x1; ++x) {
        if (img.pixel(x, y) != kBandOverWhite) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(ink_in_columns(15, 21)) << "A";
  EXPECT_TRUE(ink_in_columns(22, 28)) << "B";
  EXPECT_FALSE(ink_in_columns(30, 42)) << "the two Hangul cells";
  EXPECT_TRUE(ink_in_columns(44, 50)) << "C, in its own cell after the blanks";
  EXPECT_TRUE(ink_in_columns(51, 57)) << "D";
  EXPECT_FALSE(ink_in_columns(60, 1199)) << "nothing after the text";
  // The text is light on the dark band.
  int lightest = 0;
  for (int y = band_top; y < img.height; ++y) {
    for (int x = 14; x < 58; ++x) lightest = std::max<int>(lightest, img.at(x, y)[2]);
  }
  EXPECT_GE(lightest, 240);
}

TEST(RenderPage, LongFooterIsCutAtTheRightEdge) {
  const std::string footer(400, 'X');
  const Image img = render(tp::document({tp::page()}), 1200, {"", footer});
  ASSERT_EQ(img.width, 1200);
  bool ink_at_edge = false;
  for (int y = img.height - 36; y < img.height; ++y) {
    ink_at_edge = ink_at_edge || img.pixel(1198, y) != kBandOverWhite;
  }
  EXPECT_TRUE(ink_at_edge);
}

TEST(RenderPage, DrawsFormFieldsAndPageContent) {
  const std::string content = "0 0 1 rg 0 0 306 396 re f\n";  // the lower-left quarter blue
  const Image page = render(tp::document({tp::page("0 0 612 792", content)}), 1200, {"", ""});
  EXPECT_EQ(page.pixel(100, 1400), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(page.pixel(1100, 100), kWhite);

  // The field's black square spans x 70..90, y 10..30 of a 100-point page.
  const Image form = render(tp::annotated_page(true), 1000, {"", ""});
  EXPECT_EQ(form.pixel(800, 800), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(form.pixel(200, 200), (std::vector<int>{0, 0, 0, 255})) << "the annotation";
}

TEST(RenderPage, Errors) {
  const std::string one_page = tp::document({tp::page()});
  struct Case {
    std::string name, pdf;
    std::uint16_t page;
    ViewErrorKind kind;
    std::string display_prefix;
  };
  const std::string locked = tp::encrypted(one_page);
  ASSERT_FALSE(locked.empty());
  const std::vector<Case> cases = {
      {"index equal to the count", one_page, 1, ViewErrorKind::PageNotFound,
       "페이지 1이(가) 존재하지 않습니다"},
      {"not a PDF", "hello", 0, ViewErrorKind::Open, "보호 문서를 열 수 없습니다: "},
      {"password needed", locked, 0, ViewErrorKind::Open, "보호 문서를 열 수 없습니다: "},
      {"a page too tall for a raster", tp::document({tp::page("0 0 10 14400", "")}), 0,
       ViewErrorKind::Render, "렌더 실패: 픽스맵 생성 실패"},
  };
  for (const Case& c : cases) {
    auto png = render_page(as_pdf(c.pdf), c.page, 1200, {"t", "f"});
    ASSERT_FALSE(png.ok()) << c.name;
    EXPECT_EQ(png.error().kind, c.kind) << c.name;
    EXPECT_EQ(png.error().display().rfind(c.display_prefix, 0), 0u)
        << c.name << ": " << png.error().display();
  }
}

// Callers on several threads are served one at a time by the engine and get the same images
// as a single caller.
TEST(RenderPage, ConcurrentCallersGetTheSameImages) {
  const std::string pdf = tp::document(
      {tp::page("0 0 612 792", tp::text_content({{72, 700, 24, "Concurrent page one"}})),
       tp::page("0 0 612 792", tp::text_content({{72, 500, 24, "Concurrent page two"}}))});
  const WatermarkText wm{"user / 0123456789abcdef", "VIEWER=user | PC=host"};
  std::vector<Bytes> expected;
  for (std::uint16_t p = 0; p < 2; ++p) {
    auto png = render_page(as_pdf(pdf), p, 800, wm);
    ASSERT_TRUE(png.ok());
    expected.push_back(*png);
  }
  std::vector<int> same(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const auto p = static_cast<std::uint16_t>((t + i) % 2);
        auto png = render_page(as_pdf(pdf), p, 800, wm);
        if (png.ok() && *png == expected[p]) ++same[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, (std::vector<int>{6, 6, 6, 6}));
}

// The encoder cuts the rows into strips deflated on their own and joined into one stream: every
// size, near and across the strip boundaries, with noise that does not compress, rows that
// repeat the one above (across a boundary too) and translucent pixels, reads back byte for
// byte.
TEST(EncodePng, ReadsBackAsTheRasterStands) {
  struct Case {
    int width, height;
    bool noise;
  };
  const std::vector<Case> cases = {{1, 1, false},    {3, 2, true},      {1, 700, true},
                                   {300, 255, true}, {517, 1553, true}, {1200, 1553, false},
                                   {64, 513, false}};
  std::mt19937 random(20);
  for (const Case& c : cases) {
    auto raster = Raster::create(c.width, c.height);
    ASSERT_TRUE(raster);
    for (int y = 0; y < c.height; ++y) {
      // Every third band of 40 rows repeats its first row.
      const bool repeat = y % 120 >= 80 && y % 120 != 80;
      for (int x = 0; x < c.width; ++x) {
        if (repeat) {
          raster->set_pixel(x, y, raster->pixel(x, y - 1));
          continue;
        }
        const auto v = static_cast<std::uint8_t>(c.noise ? random() : (x * 7 + y * 3) % 256);
        const auto a = static_cast<std::uint8_t>(c.noise ? random() | 1 : 255);
        // Premultiplied: no channel above alpha.
        raster->set_pixel(x, y,
                          {std::min(v, a), static_cast<std::uint8_t>(a / 2),
                           static_cast<std::uint8_t>(a - std::min(v, a)), a});
      }
    }
    auto png = encode_png(*raster);
    ASSERT_TRUE(png.ok()) << png.error().display();
    const Image img = decode_png(*png);
    ASSERT_EQ(img.width, c.width) << c.width << "x" << c.height;
    ASSERT_EQ(img.height, c.height);
    EXPECT_EQ(img.colour_type, 6);
    EXPECT_EQ(img.bit_depth, 8);
    int wrong = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const Rgba p = raster->pixel(x, y);
        wrong += img.pixel(x, y) != std::vector<int>{p.r, p.g, p.b, p.a};
      }
    }
    EXPECT_EQ(wrong, 0) << c.width << "x" << c.height;
  }
}

TEST(Watermark, BlendsCoverageOntoThePixel) {
  auto raster = Raster::create(2, 1);
  ASSERT_TRUE(raster);
  raster->set_pixel(0, 0, {9, 13, 27, 214});
  struct Case {
    int gx;
    float coverage;
    Rgba before, after;
  };
  const std::vector<Case> cases = {
      {0, 0.5f, {9, 13, 27, 214}, {121, 126, 139, 235}},   // towards the colour, alpha raised
      {0, 0.004f, {9, 13, 27, 214}, {9, 13, 27, 214}},     // too faint to write
      {0, -1.0f, {9, 13, 27, 214}, {233, 238, 250, 255}},  // coverage taken as its magnitude
      {1, 0.25f, {0, 0, 0, 0}, {58, 60, 63, 64}},          // onto transparent: colour x v
      {5, 1.0f, {0, 0, 0, 0}, {0, 0, 0, 0}},               // off the raster: nothing
  };
  for (const Case& c : cases) {
    const int x = std::min(c.gx, 1);
    raster->set_pixel(x, 0, c.before);
    blend_glyph_coverage(*raster, 0, 0, c.gx, 0, c.coverage, 1.0f, {233, 238, 250});
    EXPECT_EQ(raster->pixel(x, 0), c.after) << "gx " << c.gx << " coverage " << c.coverage;
  }
}

TEST(Watermark, TileWidthFromTheFontsAdvances) {
  auto face = FontFace::parse(watermark_font());
  ASSERT_TRUE(face);
  EXPECT_EQ(face->ascender() - face->descender(), 2701);
  EXPECT_FLOAT_EQ(face->advance(face->glyph_for(U'M')), 1229);
  EXPECT_EQ(face->glyph_for(U'\uD55C'), 0u) << "no Hangul in the font";
}

}  // namespace
}  // namespace vantrope::view
