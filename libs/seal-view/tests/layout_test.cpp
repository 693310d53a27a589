// Page measurement and the engine's error texts.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vantrope/seal-view/engine.hpp"
#include "vantrope/seal-view/render.hpp"

namespace vantrope::view {
namespace {

namespace tp = test_pdf;
using testing::as_pdf;

// Documents built in memory go through as_pdf into page_aspect_ratios, and the ratios, page count
// or error kind that come back are compared with fixed expectations. Simple documents are made
// from page boxes; the very large and the broken one are assembled object by object with
// tp::Builder. The error texts are checked separately, on ViewError values made directly.
TEST(ViewErrorText, EveryKindShowsItsPrefix) {
  struct Case {
    ViewError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ViewError::engine("x"), "PDF 렌더 엔진을 초기화할 수 없습니다: x"},
      {ViewError::open("y"), "보호 문서를 열 수 없습니다: y"},
      {ViewError::page_not_found(7), "페이지 7이(가) 존재하지 않습니다"},
      {ViewError::page_not_found(65535), "페이지 65535이(가) 존재하지 않습니다"},
      {ViewError::render("z"), "렌더 실패: z"},
      {ViewError::encode("w"), "이미지 인코딩 실패: w"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(PageAspectRatios, OnePerPageInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> boxes;
    std::vector<float> ratios;
  };
  // A ratio is width over height. A box 0.25 wide and 500 high gives 1/500 = 0.002, not 0.0005,
  // and a document without pages succeeds with an empty list.
  const std::vector<Case> cases = {
      {"letter", {"0 0 612 792"}, {612.0f / 792.0f}},
      {"pages in order",
       {"0 0 595 842", "0 0 842 595", "0 0 100 100"},
       {595.0f / 842.0f, 842.0f / 595.0f, 1.0f}},
      {"a width below one point counts as one", {"0 0 0.25 500"}, {1.0f / 500.0f}},
      {"no pages", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<tp::Page> pages;
    for (const auto& box : c.boxes) pages.push_back(tp::page(box));
    auto layout = page_aspect_ratios(as_pdf(tp::document(pages)));
    ASSERT_TRUE(layout.ok()) << c.name << ": " << layout.error().display();
    // Floats are compared exactly, so the measured ratio must round to the same value as the
    // division in the table.
    EXPECT_EQ(layout->aspect_ratios, c.ratios) << c.name;
    EXPECT_EQ(layout->page_count, c.ratios.size()) << c.name;
  }
  auto letter = page_aspect_ratios(as_pdf(tp::document({tp::page()})));
  ASSERT_TRUE(letter.ok());
  // 612 / 792 = 0.772727..., written as a literal so that the check does not depend on a division
  // done here.
  EXPECT_EQ(letter->aspect_ratios[0], 0.77272725f);
}

TEST(PageAspectRatios, CountSaturatesButRatiosDoNot) {
  tp::Builder b;
  // The literal "2 0 R" below means the page tree, so the tree must be the second object reserved.
  const int catalog = b.reserve(), tree = b.reserve();
  const int content = b.add_stream("", "");
  constexpr int kPages = 70000;
  std::string kids;
  // An entry is at most five digits plus the five characters of " 0 R ", hence ten per page.
  kids.reserve(kPages * 10);
  for (int i = 0; i < kPages; ++i) {
    const int page = b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                           std::to_string(content) + " 0 R >>");
    kids += std::to_string(page) + " 0 R ";
  }
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
  b.set(catalog, "<< /Type /Catalog /Pages 2 0 R >>");
  auto layout = page_aspect_ratios(as_pdf(b.finish(catalog)));
  ASSERT_TRUE(layout.ok()) << layout.error().display();
  EXPECT_EQ(layout->aspect_ratios.size(), static_cast<std::size_t>(kPages));
  // The count stops at the largest 16-bit value; wrapping round would give 70000 - 65536 = 4464.
  EXPECT_EQ(layout->page_count, 65535);
}

TEST(PageAspectRatios, RefusedBytesAndBrokenPages) {
  auto junk = page_aspect_ratios(as_pdf("plain text, not a document"));
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().kind, ViewErrorKind::Open);
  EXPECT_EQ(junk.error().display().rfind("보호 문서를 열 수 없습니다: ", 0), 0u);

  // The page tree promises a page whose object is not a page.
  tp::Builder b;
  const int catalog = b.reserve(), tree = b.reserve();
  const int bogus = b.add("42");
  b.set(tree, "<< /Type /Pages /Kids [" + std::to_string(bogus) + " 0 R] /Count 1 >>");
  b.set(catalog, "<< /Type /Catalog /Pages 2 0 R >>");
  auto broken = page_aspect_ratios(as_pdf(b.finish(catalog)));
  ASSERT_FALSE(broken.ok());
  // The document itself opens, so the failure belongs to the page and is a Render error, unlike
  // the junk bytes above.
  EXPECT_EQ(broken.error().kind, ViewErrorKind::Render) << broken.error().display();

  // Ordinary errors leave the engine usable.
  EXPECT_TRUE(page_aspect_ratios(as_pdf(tp::document({tp::page()}))).ok());
}

}  // namespace
}  // namespace vantrope::view
