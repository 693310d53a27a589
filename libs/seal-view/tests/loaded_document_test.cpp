// A document kept open between calls: the same images, hits and layout as from the bytes, in
// any order of pages and sizes, and the refusals once it is closed.
#include <gtest/gtest.h>

#include <utility>

#include "test_support.hpp"
#include "vantrope/seal-view/engine.hpp"
#include "vantrope/seal-view/render.hpp"
#include "vantrope/seal-view/search.hpp"

namespace vantrope::view {
namespace {

namespace tp = test_pdf;
using testing::as_pdf;

const WatermarkText kMark{"viewer / 0123456789abcdef", "VIEWER=viewer | PC=host"};

// Pages of three sizes, one turned a quarter, one with a filled square, so that every render
// after the first either reuses the page raster or must replace it.
std::string mixed_pages() {
  tp::Page turned = tp::page("0 0 612 792", tp::text_content({{72, 600, 20, "turned budget"}}));
  turned.extra = "/Rotate 90";
  return tp::document(
      {tp::page("0 0 612 792", tp::text_content({{72, 700, 24, "budget page one"}})),
       tp::page("0 0 595 842", "1 0 0 rg 100 100 200 200 re f\n" +
                                   tp::text_content({{72, 500, 18, "budget page two"}})),
       turned, tp::page("0 0 612 792", tp::text_content({{300, 100, 30, "last budget"}}))});
}

TEST(LoadedDocument, RendersSearchesAndMeasuresAsTheBytesDo) {
  const Bytes pdf = as_pdf(mixed_pages());
  auto doc = LoadedDocument::open(pdf);
  ASSERT_TRUE(doc.ok()) << doc.error().display();

  auto layout = page_aspect_ratios(*doc);
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(*layout, *page_aspect_ratios(pdf));

  // Back and forth between sizes and widths, and the same page twice in a row.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> order = {
      {0, 1200}, {0, 1200}, {1, 1200}, {2, 1200}, {0, 800}, {3, 800}, {1, 5000}, {3, 100}};
  for (const auto& [page, width] : order) {
    auto kept = render_page(*doc, page, width, kMark);
    auto fresh = render_page(pdf, page, width, kMark);
    ASSERT_TRUE(kept.ok() && fresh.ok()) << "page " << page;
    EXPECT_TRUE(*kept == *fresh) << "page " << page << " at " << width;
  }

  for (const std::string_view query : {"budget", "page two", "nothing like it"}) {
    auto kept = search_document(*doc, query);
    auto fresh = search_document(pdf, query);
    ASSERT_TRUE(kept.ok() && fresh.ok()) << query;
    EXPECT_EQ(*kept, *fresh) << query;
  }
  EXPECT_EQ(search_document(*doc, "budget")->size(), 4u);
}

TEST(LoadedDocument, RefusalsBeforeAndAfterClosing) {
  const auto refused = LoadedDocument::open(as_pdf("not a pdf at all"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ViewErrorKind::Open);
  EXPECT_EQ(refused.error(), render_page(as_pdf("not a pdf at all"), 0, 800, kMark).error());

  const Bytes pdf = as_pdf(tp::document({tp::page(), tp::page()}));
  auto doc = LoadedDocument::open(pdf);
  ASSERT_TRUE(doc.ok());
  const auto missing = render_page(*doc, 2, 800, kMark);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "페이지 2이(가) 존재하지 않습니다");
  EXPECT_EQ(search_document(*doc, "x").error().display(),
            "렌더 실패: 검색어는 2자 이상이어야 합니다");

  LoadedDocument moved = std::move(*doc);
  EXPECT_TRUE(render_page(moved, 1, 800, kMark).ok());
  for (LoadedDocument* gone : {&*doc, &moved}) {
    if (gone == &moved) moved.close();
    EXPECT_EQ(render_page(*gone, 0, 800, kMark).error().kind, ViewErrorKind::Open);
    EXPECT_EQ(search_document(*gone, "budget").error().kind, ViewErrorKind::Open);
    EXPECT_EQ(page_aspect_ratios(*gone).error().kind, ViewErrorKind::Open);
  }
  moved.close();  // a second close does nothing
  // The engine was released on every path: the bytes still open afresh.
  EXPECT_TRUE(render_page(pdf, 1, 800, kMark).ok());
}

}  // namespace
}  // namespace vantrope::view
