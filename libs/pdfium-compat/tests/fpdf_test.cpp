// Our libpdfium.so against the behaviour of the PDFium entry points the page engine relies on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "vantrope/pdfium-compat/fpdf_api.h"
#include "vantrope/testing/test_pdf.hpp"

namespace {

namespace tp = vantrope::test_pdf;

// Document contexts are cloned from the base context, so the library must be initialised before
// the first test loads anything. There is no teardown: the base context stays until the process
// ends.
class Library : public ::testing::Environment {
 public:
  void SetUp() override { FPDF_InitLibrary(); }
};
// Registration happens during static initialisation, before the tests run; GoogleTest takes
// ownership of the object.
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new Library);

// A document read from memory reads its bytes while it is open: the closer keeps them.
struct DocCloser {
  std::shared_ptr<const std::string> bytes;
  // unique_ptr calls this before it destroys the closer itself, so the document is closed while
  // its bytes still exist.
  void operator()(FpdfDocument* d) const { FPDF_CloseDocument(d); }
};
// Tests declare the document first, then its page, then the page's text. Locals are destroyed in
// reverse, so a page is closed before the document it came from.
struct PageCloser {
  void operator()(FpdfPage* p) const { FPDF_ClosePage(p); }
};
struct BitmapCloser {
  void operator()(FpdfBitmap* b) const { FPDFBitmap_Destroy(b); }
};
struct TextCloser {
  void operator()(FpdfTextPage* t) const { FPDFText_ClosePage(t); }
};
using Doc = std::unique_ptr<FpdfDocument, DocCloser>;
using Page = std::unique_ptr<FpdfPage, PageCloser>;
using Bitmap = std::unique_ptr<FpdfBitmap, BitmapCloser>;
using Text = std::unique_ptr<FpdfTextPage, TextCloser>;

// The string sits behind a shared pointer, so its address stays the same when the returned Doc is
// moved. A refused document gives a null Doc, for which no close is called.
Doc load(std::string pdf, const char* password = nullptr) {
  auto bytes = std::make_shared<const std::string>(std::move(pdf));
  return Doc(FPDF_LoadMemDocument64(bytes->data(), bytes->size(), password), DocCloser{bytes});
}

// The rectangle is x, y, width and height in user space and the colour three values from 0 to 1:
// "0 80 20 20" gives "0 0 0 rg 0 80 20 20 re f".
std::string fill_content(const std::string& rect, const std::string& colour = "0 0 0") {
  return colour + " rg " + rect + " re f\n";
}

TEST(LoadDocument, RefusalsCarryTheirReason) {
  const std::string plain = tp::document({tp::page()});
  const std::string locked = tp::encrypted(plain);
  // An empty string means that the encryption step failed, and the locked cases would then test
  // nothing.
  ASSERT_FALSE(locked.empty()) << "qpdf could not encrypt";
  struct Case {
    std::string name, bytes;
    const char* password;
    unsigned long error;  // FPDF_ERR_SUCCESS: opens
  };
  // The order matters for the last case: it follows two password failures, so it also shows that a
  // successful load resets the last error.
  const std::vector<Case> cases = {
      {"plain", plain, nullptr, FPDF_ERR_SUCCESS},
      {"garbage", "this is not a PDF at all", nullptr, FPDF_ERR_FORMAT},
      {"empty", "", nullptr, FPDF_ERR_FORMAT},
      {"truncated header", "%PDF-1.7\n1 0 obj\n<<", nullptr, FPDF_ERR_FORMAT},
      {"locked, no password", locked, nullptr, FPDF_ERR_PASSWORD},
      {"locked, wrong password", locked, "nope", FPDF_ERR_PASSWORD},
      {"locked, user password", locked, "user", FPDF_ERR_SUCCESS},
  };
  for (const Case& c : cases) {
    Doc doc = load(c.bytes, c.password);
    EXPECT_EQ(doc != nullptr, c.error == FPDF_ERR_SUCCESS) << c.name;
    EXPECT_EQ(FPDF_GetLastError(), c.error) << c.name;
  }
}

TEST(Pages, SizeFollowsCropBoxAndRotation) {
  struct Case {
    std::string media_box, extra;
    float width, height;
    int rotation = 0;
  };
  // Rotation is expected in quarter turns from 0 to 3: -90 is the same as 270 and gives 3, while
  // 450 is 90 after a full turn and gives 1. Odd turns swap width and height. Sizes are
  // differences of box corners, so a crop box from 10 to 310 is 300 wide.
  const std::vector<Case> cases = {
      {"0 0 612 792", "", 612, 792},
      {"0 0 612 792", "/Rotate 90", 792, 612, 1},
      {"0 0 612 792", "/Rotate 180", 612, 792, 2},
      {"0 0 612 792", "/Rotate 270", 792, 612, 3},
      {"0 0 612 792", "/Rotate -90", 792, 612, 3},
      {"0 0 612 792", "/Rotate 450", 792, 612, 1},
      {"0 0 612 792", "/CropBox [10 10 310 410]", 300, 400},
      {"100 100 700 900", "", 600, 800},
  };
  for (const Case& c : cases) {
    Doc doc = load(tp::document({tp::page(c.media_box, "", c.extra)}));
    ASSERT_TRUE(doc);
    ASSERT_EQ(FPDF_GetPageCount(doc.get()), 1);
    Page page(FPDF_LoadPage(doc.get(), 0));
    ASSERT_TRUE(page);
    EXPECT_FLOAT_EQ(FPDF_GetPageWidthF(page.get()), c.width) << c.media_box << c.extra;
    EXPECT_FLOAT_EQ(FPDF_GetPageHeightF(page.get()), c.height) << c.media_box << c.extra;
    EXPECT_EQ(FPDFPage_GetRotation(page.get()), c.rotation) << c.media_box << c.extra;
  }
  EXPECT_EQ(FPDFPage_GetRotation(nullptr), -1);
  Doc doc = load(tp::document({tp::page(), tp::page()}));
  // With two pages the valid indices are 0 and 1, so 2 is the first one past the end.
  EXPECT_FALSE(Page(FPDF_LoadPage(doc.get(), 2)));
  EXPECT_FALSE(Page(FPDF_LoadPage(doc.get(), -1)));
}

// Pages are found by a walk of the page tree: each index finds its own page, in any order and
// while other pages of the document are open.
TEST(Pages, EachIndexFindsItsOwnPage) {
  std::vector<tp::Page> pages;
  // Each page's width is 100 plus its index, so the width alone tells which page was loaded.
  for (int i = 0; i < 12; ++i) pages.push_back(tp::page("0 0 " + std::to_string(100 + i) + " 50"));
  Doc doc = load(tp::document(pages));
  ASSERT_EQ(FPDF_GetPageCount(doc.get()), 12);
  std::vector<Page> open;
  // The order jumps from the last page to the first and asks for 5 and 0 twice. Earlier pages stay
  // open in the vector, so the same index is also loaded while its first copy is in use.
  for (int index : {11, 0, 5, 5, 7, 0, 3}) {
    open.emplace_back(FPDF_LoadPage(doc.get(), index));
    ASSERT_TRUE(open.back()) << index;
    EXPECT_FLOAT_EQ(FPDF_GetPageWidthF(open.back().get()), 100 + index) << index;
  }
}

// Rows are stepped by the stride, which may be larger than the width times the pixel size. The
// result points into the bitmap, so it is valid only while the bitmap lives.
const std::uint8_t* pixel(FPDF_BITMAP b, int x, int y) {
  const int bpp = FPDFBitmap_GetFormat(b) == FPDFBitmap_Gray  ? 1
                  : FPDFBitmap_GetFormat(b) == FPDFBitmap_BGR ? 3
                                                              : 4;
  return static_cast<const std::uint8_t*>(FPDFBitmap_GetBuffer(b)) + y * FPDFBitmap_GetStride(b) +
         x * bpp;
}

TEST(Render, PlacesThePageForEveryRotation) {
  // A 200 x 100 page with a dark square at its top-left corner (user space y grows upwards).
  const std::string content = fill_content("0 80 20 20");
  struct Case {
    std::string extra;
    int rotate, width, height;
    int dark_x, dark_y;  // a pixel inside the square
  };
  // The square covers the top-left 20 by 20 pixels of the unturned page. One clockwise quarter
  // turn makes the image 100 wide and 200 high and moves the square to columns 80 to 99 at the
  // top, hence (95, 5). Three turns put it at the bottom left, hence (5, 195).
  const std::vector<Case> cases = {
      {"", 0, 200, 100, 5, 5},
      {"", 1, 100, 200, 95, 5},
      {"", 2, 200, 100, 195, 95},
      {"", 3, 100, 200, 5, 195},
      {"/Rotate 90", 0, 100, 200, 95, 5},  // the page's own rotation, quarter turn clockwise
      {"/Rotate 270", 0, 100, 200, 5, 195},
  };
  for (const Case& c : cases) {
    Doc doc = load(tp::document({tp::page("0 0 200 100", content, c.extra)}));
    Page page(FPDF_LoadPage(doc.get(), 0));
    ASSERT_TRUE(page);
    Bitmap bmp(FPDFBitmap_CreateEx(c.width, c.height, FPDFBitmap_BGRA, nullptr, 0));
    ASSERT_TRUE(bmp);
    // The white ground makes undrawn pixels read 255, which the check of the opposite corner
    // depends on.
    FPDFBitmap_FillRect(bmp.get(), 0, 0, c.width, c.height, 0xFFFFFFFF);
    FPDF_RenderPageBitmap(bmp.get(), page.get(), 0, 0, c.width, c.height, c.rotate, 0);
    const std::string what = c.extra + " rotate " + std::to_string(c.rotate);
    // Byte 1 is green in BGRA, 0 for the black square and 255 for white.
    EXPECT_EQ(pixel(bmp.get(), c.dark_x, c.dark_y)[1], 0) << what;
    // The opposite corner stays white.
    EXPECT_EQ(pixel(bmp.get(), c.width - 1 - c.dark_x, c.height - 1 - c.dark_y)[1], 255) << what;
  }
}

TEST(Render, ByteOrderFollowsFormatAndFlag) {
  // Red fills the whole page, so the sampled pixel is far from an edge. Pure red also makes a swap
  // of the first and third bytes visible.
  Doc doc = load(tp::document({tp::page("0 0 100 100", fill_content("0 0 100 100", "1 0 0"))}));
  Page page(FPDF_LoadPage(doc.get(), 0));
  struct Case {
    int format, flags;
    std::vector<std::uint8_t> first_pixel;
  };
  // Reversing the order swaps red and blue and leaves alpha in place. In grey, red's luminance
  // weight of about 0.3 gives roughly 76 of 255 in each colour byte.
  const std::vector<Case> cases = {
      {FPDFBitmap_BGRA, 0, {0, 0, 255, 255}},
      {FPDFBitmap_BGRA, FPDF_REVERSE_BYTE_ORDER, {255, 0, 0, 255}},
      {FPDFBitmap_BGRx, 0, {0, 0, 255, 255}},
      {FPDFBitmap_BGRx, FPDF_REVERSE_BYTE_ORDER, {255, 0, 0, 255}},
      {FPDFBitmap_BGR, 0, {0, 0, 255}},
      {FPDFBitmap_BGR, FPDF_REVERSE_BYTE_ORDER, {255, 0, 0}},
      {FPDFBitmap_BGRA, FPDF_GRAYSCALE, {76, 76, 76, 255}},
  };
  for (const Case& c : cases) {
    Bitmap bmp(FPDFBitmap_CreateEx(10, 10, c.format, nullptr, 0));
    ASSERT_TRUE(bmp);
    EXPECT_EQ(FPDFBitmap_GetFormat(bmp.get()), c.format);
    FPDFBitmap_FillRect(bmp.get(), 0, 0, 10, 10, 0xFFFFFFFF);
    FPDF_RenderPageBitmap(bmp.get(), page.get(), 0, 0, 10, 10, 0, c.flags);
    const std::uint8_t* p = pixel(bmp.get(), 5, 5);
    // The expected pixel sets how many bytes are compared, so BGR is checked on three. A
    // difference of 1 allows for rounding in the colour conversion.
    for (std::size_t i = 0; i < c.first_pixel.size(); ++i) {
      EXPECT_NEAR(p[i], c.first_pixel[i], 1) << "format " << c.format << " flags " << c.flags;
    }
  }
}

TEST(Render, HonoursTheCallersBufferAndStride) {
  Doc doc = load(tp::document({tp::page("0 0 100 100", fill_content("0 0 100 100"))}));
  Page page(FPDF_LoadPage(doc.get(), 0));
  // Each row has 40 bytes of pixels and 16 of padding, a stride of 56.
  constexpr int w = 10, h = 10, stride = w * 4 + 16;
  // The fill value marks bytes nobody has written. The buffer is declared before the bitmap so
  // that it outlives it.
  std::vector<std::uint8_t> buffer(stride * h, 0xAB);
  Bitmap bmp(FPDFBitmap_CreateEx(w, h, FPDFBitmap_BGRA, buffer.data(), stride));
  ASSERT_TRUE(bmp);
  EXPECT_EQ(FPDFBitmap_GetStride(bmp.get()), stride);
  // The bitmap must draw straight into the caller's memory, not into a copy.
  EXPECT_EQ(FPDFBitmap_GetBuffer(bmp.get()), buffer.data());
  FPDFBitmap_FillRect(bmp.get(), 0, 0, w, h, 0xFFFFFFFF);
  FPDF_RenderPageBitmap(bmp.get(), page.get(), 0, 0, w, h, 0, 0);
  for (int y = 0; y < h; ++y) {
    // Offset 16 is the pixel in column 4. Checking it in every row shows that rows start at
    // multiples of the stride, and bytes 40 to 55 must still hold the marker.
    EXPECT_EQ(buffer[y * stride + 4 * 4], 0) << "row " << y;
    for (int pad = w * 4; pad < stride; ++pad) ASSERT_EQ(buffer[y * stride + pad], 0xAB);
  }
}

TEST(Render, TransparentBitmapKeepsStraightAlpha) {
  // Red over the left half, nothing on the right; the edge runs through a pixel column.
  Doc doc = load(tp::document({tp::page("0 0 100 100", fill_content("0 0 45.5 100", "1 0 0"))}));
  Page page(FPDF_LoadPage(doc.get(), 0));
  Bitmap bmp(FPDFBitmap_CreateEx(10, 10, FPDFBitmap_BGRA, nullptr, 0));
  // The bitmap starts fully transparent, so alpha afterwards comes from the drawing alone.
  FPDFBitmap_FillRect(bmp.get(), 0, 0, 10, 10, 0x00000000);
  FPDF_RenderPageBitmap(bmp.get(), page.get(), 0, 0, 10, 10, 0, FPDF_REVERSE_BYTE_ORDER);
  const std::uint8_t* inside = pixel(bmp.get(), 1, 5);
  // The page is scaled by ten, so the edge at 45.5 falls at 4.55 and red covers about half of
  // column 4. Its alpha is therefore partial, while straight red stays near 255; premultiplied red
  // would drop to about the alpha value.
  const std::uint8_t* edge = pixel(bmp.get(), 4, 5);
  const std::uint8_t* outside = pixel(bmp.get(), 8, 5);
  EXPECT_EQ(std::vector<int>(inside, inside + 4), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_GT(edge[3], 0);
  EXPECT_LT(edge[3], 255);
  EXPECT_GE(edge[0], 250) << "edge colour must not be premultiplied";
  EXPECT_EQ(outside[3], 0);
}

TEST(Bitmap, FillRectIsClippedAndSizesAreChecked) {
  Bitmap bmp(FPDFBitmap_CreateEx(4, 4, FPDFBitmap_BGRA, nullptr, 0));
  FPDFBitmap_FillRect(bmp.get(), 0, 0, 4, 4, 0xFF000000);
  // Columns -10 to 1 are clipped to 0 and 1, and rows 2 to 101 to 2 and 3. Pixel (1, 3) is
  // therefore painted, while (2, 3) and (1, 1) keep the black of the first fill.
  FPDFBitmap_FillRect(bmp.get(), -10, 2, 12, 100, 0xFF112233);
  // The colour argument is 0xAARRGGBB and the bitmap stores blue first, so 0xFF112233 reads back
  // as 33 22 11 FF.
  EXPECT_EQ(std::vector<int>(pixel(bmp.get(), 1, 3), pixel(bmp.get(), 1, 3) + 4),
            (std::vector<int>{0x33, 0x22, 0x11, 0xFF}));
  EXPECT_EQ(pixel(bmp.get(), 2, 3)[0], 0);
  EXPECT_EQ(pixel(bmp.get(), 1, 1)[0], 0);
  EXPECT_FALSE(Bitmap(FPDFBitmap_CreateEx(0, 4, FPDFBitmap_BGRA, nullptr, 0)));
  EXPECT_FALSE(Bitmap(FPDFBitmap_CreateEx(4, 4, 99, nullptr, 0)));
  // Four bytes for each of 100000 by 100000 pixels make 40 billion bytes, more than a 32-bit size
  // can hold, so the call must refuse.
  EXPECT_FALSE(Bitmap(FPDFBitmap_CreateEx(100000, 100000, FPDFBitmap_BGRA, nullptr, 0)));
}

TEST(Render, AnnotationsAndFormFields) {
  struct Case {
    bool form_in_file, use_form_env;
    int flags;
    bool annotation_drawn, field_drawn_by_page, field_drawn_after_ffl;
  };
  // Without FPDF_ANNOT neither the annotation nor the field is drawn. With it the page draws both,
  // even when the file has no form, unless a form-fill environment exists.
  const std::vector<Case> cases = {
      {false, false, 0, false, false, false},
      {false, false, FPDF_ANNOT, true, true, true},
      {true, false, FPDF_ANNOT, true, true, true},
      // With a form-fill environment the fields are the environment's to draw.
      {true, true, FPDF_ANNOT, true, false, true},
  };
  for (const Case& c : cases) {
    const std::string pdf = tp::annotated_page(c.form_in_file);
    Doc doc = load(pdf);
    ASSERT_TRUE(doc);
    EXPECT_EQ(FPDF_GetFormType(doc.get()), c.form_in_file ? FORMTYPE_ACRO_FORM : FORMTYPE_NONE);
    FPDF_FORMFILLINFO info{};
    info.version = 1;
    // The environment is created before the page is loaded and rendered, since its presence
    // changes what the page render draws.
    FPDF_FORMHANDLE form =
        c.use_form_env ? FPDFDOC_InitFormFillEnvironment(doc.get(), &info) : nullptr;
    Page page(FPDF_LoadPage(doc.get(), 0));
    Bitmap bmp(FPDFBitmap_CreateEx(100, 100, FPDFBitmap_BGRA, nullptr, 0));
    FPDFBitmap_FillRect(bmp.get(), 0, 0, 100, 100, 0xFFFFFFFF);
    FPDF_RenderPageBitmap(bmp.get(), page.get(), 0, 0, 100, 100, 0, c.flags);
    // White has 255 in the first byte, so 0 there means that something was drawn: the annotation
    // at (20, 20), the field at (80, 80).
    EXPECT_EQ(pixel(bmp.get(), 20, 20)[0] == 0, c.annotation_drawn);
    EXPECT_EQ(pixel(bmp.get(), 80, 80)[0] == 0, c.field_drawn_by_page);
    if (form != nullptr) {
      FPDF_FFLDraw(form, bmp.get(), page.get(), 0, 0, 100, 100, 0, c.flags);
    }
    EXPECT_EQ(pixel(bmp.get(), 80, 80)[0] == 0, c.field_drawn_after_ffl);
    // The page is closed by hand because it must go before the environment, and the environment
    // before the document, which closes at the end of the loop body.
    page.reset();
    if (form != nullptr) FPDFDOC_ExitFormFillEnvironment(form);
  }
}

// Each byte becomes one 16-bit unit, which is right only for ASCII queries.
std::u16string wide(std::string_view s) { return std::u16string(s.begin(), s.end()); }

struct Match {
  int index, count;
  bool operator==(const Match&) const = default;
};

// Collects matches by stepping forward from index 0 until a step fails. A null handle also gives
// an empty list, so a caller cannot tell it from a query without matches.
std::vector<Match> find_all(FPDF_TEXTPAGE text, std::string_view query, unsigned long flags) {
  const std::u16string q = wide(query);
  std::vector<Match> out;
  FPDF_SCHHANDLE h =
      FPDFText_FindStart(text, reinterpret_cast<FPDF_WIDESTRING>(q.c_str()), flags, 0);
  if (h == nullptr) return out;
  while (FPDFText_FindNext(h)) {
    out.push_back({FPDFText_GetSchResultIndex(h), FPDFText_GetSchCount(h)});
  }
  FPDFText_FindClose(h);
  return out;
}

// Characters are cut down to one byte, so this suits ASCII pages only. Generated line breaks
// appear as "\r\n", which keeps string positions equal to character indices.
std::string page_text(FPDF_TEXTPAGE text) {
  std::string out;
  for (int i = 0; i < FPDFText_CountChars(text); ++i) {
    out += static_cast<char>(FPDFText_GetUnicode(text, i));
  }
  return out;
}

TEST(Text, SearchIndicesAreCharactersOfThePageText) {
  const std::string content =
      tp::text_content({{60, 700, 20, "Hello World"}, {60, 670, 20, "second LINE aaaa"}});
  Doc doc = load(tp::document({tp::page("0 0 600 800", content)}));
  Page page(FPDF_LoadPage(doc.get(), 0));
  Text text(FPDFText_LoadPage(page.get()));
  ASSERT_TRUE(text);
  ASSERT_EQ(page_text(text.get()), "Hello World\r\nsecond LINE aaaa");
  struct Case {
    std::string query;
    unsigned long flags;
    std::vector<Match> matches;
  };
  // "World" starts at 6, the line break takes 11 and 12, "second" starts at 13 and "aaaa" at 25.
  // "world second" therefore counts 5 + 2 + 6 = 13 characters, because the break stands in for the
  // query's space.
  const std::vector<Case> cases = {
      {"world", 0, {{6, 5}}},
      {"WORLD", 0, {{6, 5}}},
      {"world", FPDF_MATCHCASE, {}},
      {"World", FPDF_MATCHCASE, {{6, 5}}},
      {"o", 0, {{4, 1}, {7, 1}, {16, 1}}},
      {"hello world", 0, {{0, 11}}},
      {"world second", 0, {{6, 13}}},  // across the line break
      {"wor", FPDF_MATCHWHOLEWORD, {}},
      {"world", FPDF_MATCHWHOLEWORD, {{6, 5}}},
      {"aa", 0, {{25, 2}, {27, 2}}},
      {"aa", FPDF_CONSECUTIVE, {{25, 2}, {26, 2}, {27, 2}}},
      {"absent", 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_all(text.get(), c.query, c.flags), c.matches) << c.query << " " << c.flags;
  }
}

// Forward and backward steps from a start index move through the same matches; a step with
// no match gives {-1, -1}.
TEST(Text, SearchStepsBothWaysFromTheStartIndex) {
  Doc doc = load(tp::document({tp::page(
      "0 0 600 800",
      tp::text_content({{60, 700, 20, "Hello World"}, {60, 670, 20, "second LINE aaaa"}}))}));
  Page page(FPDF_LoadPage(doc.get(), 0));
  Text text(FPDFText_LoadPage(page.get()));
  ASSERT_TRUE(text);
  struct Case {
    std::string query;
    unsigned long flags;
    int start;
    std::string steps;  // 'n' next, 'p' previous
    std::vector<Match> matches;
  };
  // In "ppn" from 8 the backward steps find 7 and 4; the match at 4 moves the forward cursor to 5,
  // so the next step finds 7 again.
  const std::vector<Case> cases = {
      {"o", 0, -1, "ppp", {{16, 1}, {7, 1}, {4, 1}}},  // -1: backward from the end
      {"o", 0, -1, "n", {{-1, -1}}},
      {"o", 0, 8, "ppn", {{7, 1}, {4, 1}, {7, 1}}},
      {"o", 0, 0, "p", {{-1, -1}}},
      {"o", 0, 99, "p", {{16, 1}}},  // past the end: from the end
      {"aa", FPDF_CONSECUTIVE, 0, "nnp", {{25, 2}, {26, 2}, {25, 2}}},
  };
  for (const Case& c : cases) {
    const std::u16string q = wide(c.query);
    FPDF_SCHHANDLE h = FPDFText_FindStart(text.get(), reinterpret_cast<FPDF_WIDESTRING>(q.c_str()),
                                          c.flags, c.start);
    ASSERT_NE(h, nullptr);
    std::vector<Match> got;
    for (char step : c.steps) {
      const bool found = step == 'n' ? FPDFText_FindNext(h) : FPDFText_FindPrev(h);
      // The handle keeps the values of its last match after a failed step, so they are read only
      // when the step succeeded.
      got.push_back(found ? Match{FPDFText_GetSchResultIndex(h), FPDFText_GetSchCount(h)}
                          : Match{-1, -1});
    }
    FPDFText_FindClose(h);
    EXPECT_EQ(got, c.matches) << c.query << " from " << c.start << " " << c.steps;
  }
}

struct Box {
  double left, top, right, bottom;
};

std::vector<Box> rects(FPDF_TEXTPAGE text, int start, int count) {
  std::vector<Box> out;
  // Counting comes first because it builds the list that FPDFText_GetRect reads. A result of -1
  // for a bad start skips the loop and gives an empty vector.
  const int n = FPDFText_CountRects(text, start, count);
  for (int i = 0; i < n; ++i) {
    Box b{};
    EXPECT_TRUE(FPDFText_GetRect(text, i, &b.left, &b.top, &b.right, &b.bottom));
    out.push_back(b);
  }
  return out;
}

TEST(Text, RectanglesAreInUserSpaceWithYUp) {
  struct Case {
    std::string media_box, extra;
    double x, y;  // where the text starts in user space
  };
  const std::vector<Case> cases = {
      {"0 0 600 800", "", 60, 700},
      {"100 100 700 900", "", 160, 800},       // the box's offset is not taken out
      {"0 0 600 800", "/Rotate 90", 60, 700},  // nor is the page's rotation applied
  };
  for (const Case& c : cases) {
    const std::string content =
        tp::text_content({{c.x, c.y, 20, "Hello World"}, {c.x, c.y - 30, 20, "next"}});
    Doc doc = load(tp::document({tp::page(c.media_box, content, c.extra)}));
    Page page(FPDF_LoadPage(doc.get(), 0));
    Text text(FPDFText_LoadPage(page.get()));
    // Indices 0 to 4 are "Hello". One line, font and size must give a single rectangle.
    const auto hello = rects(text.get(), 0, 5);
    ASSERT_EQ(hello.size(), 1u) << c.media_box << c.extra;
    EXPECT_NEAR(hello[0].left, c.x, 0.01);
    EXPECT_NEAR(hello[0].right, c.x + 60, 0.01);  // 5 Courier glyphs of 12 points
    // Top and bottom depend on the font's ascent and descent, so they are held to a range around
    // the baseline and not to exact values.
    EXPECT_GT(hello[0].top, c.y + 5);
    EXPECT_LE(hello[0].top, c.y + 20);
    EXPECT_LT(hello[0].bottom, c.y);
    EXPECT_GE(hello[0].bottom, c.y - 8);
    // "World" and "next" are on two lines: two rectangles, the generated line break in none.
    const auto both = rects(text.get(), 6, 11);
    // The range from 6 covers "World" (5), the line break (2) and "next" (4), 11 characters in
    // all. Courier is 0.6 of its size wide, 12 points at size 20, so the four letters of "next"
    // span 48.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_NEAR(both[1].left, c.x, 0.01);
    EXPECT_NEAR(both[1].right, c.x + 48, 0.01);
    EXPECT_LT(both[1].top, both[0].bottom + 15);
  }
}

TEST(Text, BadRangesAndHandles) {
  Doc doc = load(tp::document({tp::page("0 0 600 800", tp::text_content({{60, 700, 20, "ab"}}))}));
  Page page(FPDF_LoadPage(doc.get(), 0));
  Text text(FPDFText_LoadPage(page.get()));
  EXPECT_EQ(FPDFText_CountRects(text.get(), -1, 1), -1);
  EXPECT_EQ(FPDFText_CountRects(text.get(), 99, 1), -1);
  // A negative count runs to the end of the text. It leaves one rectangle in the list, so index 1
  // below is the first invalid one.
  EXPECT_EQ(FPDFText_CountRects(text.get(), 0, -1), 1);
  double l = 0, t = 0, r = 0, b = 0;
  EXPECT_FALSE(FPDFText_GetRect(text.get(), 1, &l, &t, &r, &b));
  // A null handle gives 0 here, unlike the -1 for a bad start index.
  EXPECT_EQ(FPDFText_CountRects(nullptr, 0, 1), 0);
  EXPECT_EQ(FPDF_GetPageCount(nullptr), 0);
  EXPECT_EQ(FPDFText_LoadPage(nullptr), nullptr);
}

// Documents used from several threads at once, one per thread, give the same pixels as alone.
TEST(Threads, DocumentsRenderIndependently) {
  std::string content;
  // Forty lines, 19 points apart, run from y = 780 down to 39 and so stay on the page.
  for (int i = 0; i < 40; ++i) {
    content +=
        tp::text_content({{20, 780.0 - i * 19, 16, "Line of text number " + std::to_string(i)}});
  }
  const std::string pdf = tp::document({tp::page("0 0 600 800", content)});
  // Each call opens its own document, page and bitmap; the threads share only the PDF bytes, which
  // are not changed.
  const auto render_sum = [&pdf] {
    Doc doc = load(pdf);
    Page page(FPDF_LoadPage(doc.get(), 0));
    Bitmap bmp(FPDFBitmap_CreateEx(300, 400, FPDFBitmap_BGRA, nullptr, 0));
    FPDFBitmap_FillRect(bmp.get(), 0, 0, 300, 400, 0xFFFFFFFF);
    FPDF_RenderPageBitmap(bmp.get(), page.get(), 0, 0, 300, 400, 0, 0);
    unsigned long long sum = 0;
    const auto* p = static_cast<const std::uint8_t*>(FPDFBitmap_GetBuffer(bmp.get()));
    // Multiplying before adding makes the sum depend on the order of the bytes as well as on their
    // values. Unsigned arithmetic wraps on overflow, so the result is well defined. Rows of 300
    // pixels at 4 bytes are read as one block of 480000 bytes.
    for (int i = 0; i < 300 * 400 * 4; ++i) sum = sum * 31 + p[i];
    return sum;
  };
  // The reference is rendered before any of the threads start.
  const unsigned long long expected = render_sum();
  std::vector<unsigned long long> sums(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes only its own slot, so the vector needs no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) sums[t] = render_sum() == expected ? sums[t] + 1 : sums[t];
    });
  }
  for (auto& th : threads) th.join();
  // Each slot counts the renders that equal the reference, so 5 means that all of that thread's
  // renders agreed. The slots are read only after the threads are joined.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(sums[t], 5u) << "thread " << t;
}

}  // namespace
