// Page images and search over a 20-page text PDF, beside the command-line tools that do the
// same work: `mutool draw` and `pdftoppm -png` at the same width, `pdftotext` for search.
// Times are per page for rendering and per document for search.
//
// VX_VIEW_BENCH_SAMPLE=<file.png> also writes the first page image, to look at.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrope/seal-view/engine.hpp"
#include "vantrope/seal-view/font.hpp"
#include "vantrope/seal-view/render.hpp"
#include "vantrope/seal-view/search.hpp"
#include "vantrope/testing/process.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/test_pdf.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantrope;

// One generated PDF is measured in two ways: the library's functions work on its bytes in memory,
// and the outside tools read the same bytes from a file in a temporary directory. The bytes, path
// and directory are globals because a registered benchmark function receives only its State, so
// main must fill them before it runs the benchmarks. The tools go through time_tool, which times a
// whole process and divides by the pages.
constexpr int kPages = 20;
constexpr int kWidth = 1200;
// One text for rendering, stamping and encoding, so their times can be set against each other.
const view::WatermarkText kWatermark{
    "kim.minjun / 3f9a2c7d1e4b8a60",
    "VIEWER=kim.minjun | PC=DESK-0142 | IP=192.168.10.24 | DEVICE=dev_9c1e2f3a4b5d6e7f | "
    "SESSION=sess_3f9a2c7d1e4b8a60 | UTC=2025-03-14T09:26:53Z"};

fs::path g_dir;
fs::path g_pdf_path;
Bytes g_pdf;

// Twenty US Letter pages of 11-point Helvetica, 56 lines each.
Bytes make_text_pdf() {
  const std::vector<std::string> words = {
      "the",       "policy",  "server",   "grants",       "a",      "lease",   "for",
      "each",      "view",    "of",       "document",     "and",    "records", "every",
      "page",      "that",    "reader",   "opens",        "sealed", "package", "contract",
      "quarterly", "revenue", "forecast", "confidential", "review", "meeting", "schedule"};
  std::vector<test_pdf::Page> pages;
  // The fixed seed gives the same text on every run, so times and search hits can be compared
  // between runs.
  unsigned seed = 7;
  for (int p = 0; p < kPages; ++p) {
    std::vector<test_pdf::Text> lines;
    for (int line = 0; line < 56; ++line) {
      std::string text;
      // A line stops at the first word that brings it to 88 characters or more; the longest word
      // with its space adds 13, so lines hold 88 to 100.
      while (text.size() < 88) {
        // Unsigned overflow wraps by definition and is part of the generator. The word is picked
        // from the upper bits because the low bits of such a generator repeat after short cycles.
        seed = seed * 1103515245u + 12345u;
        text += words[(seed >> 16) % words.size()] + " ";
      }
      // Baselines go down 12 points a line, from 740 to 740 - 55 * 12 = 80, so all lines stay on
      // the 792-point page.
      lines.push_back({56, 740.0 - line * 12, 11, text});
    }
    pages.push_back(test_pdf::page("0 0 612 792", test_pdf::text_content(lines)));
  }
  const std::string pdf = test_pdf::document(pages, "", "Helvetica");
  return Bytes(pdf.begin(), pdf.end());
}

bool run(const std::vector<std::string>& args) {
  return testing::run_program(args, {.output = testing::Output::None}).status == 0;
}

// Runs a tool over the whole document per iteration and reports the time per page.
void time_tool(benchmark::State& state, const std::vector<std::string>& args, int per) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!run(args)) {
      state.SkipWithError(("failed: " + args[0]).c_str());
      // SkipWithError does not leave the function, so the return is needed.
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count() / per);
  }
}

void BM_RenderPage(benchmark::State& state) {
  int page = 0;
  for (auto _ : state) {
    auto png = view::render_page(g_pdf, static_cast<std::uint16_t>(page), kWidth, kWatermark);
    if (!png.ok()) {
      state.SkipWithError(png.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(png->data());
    // Goes round the pages, 19 back to 0, so the average does not rest on one page.
    page = (page + 1) % kPages;
  }
  state.SetLabel("render + watermark + PNG, per page");
}
// Wall-clock time, as for the tools.
BENCHMARK(BM_RenderPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MutoolDraw(benchmark::State& state) {
  // The tool writes a PNG file for each page, %d being its number, while BM_RenderPage leaves the
  // image in memory.
  time_tool(state,
            {"mutool", "draw", "-q", "-w", std::to_string(kWidth), "-o",
             (g_dir / "mutool-%d.png").string(), g_pdf_path.string()},
            kPages);
  state.SetLabel("mutool draw -w 1200 to PNG, per page");
}
// Each iteration draws the whole document, so five make 100 pages.
BENCHMARK(BM_MutoolDraw)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_Pdftoppm(benchmark::State& state) {
  // A y scale of -1 lets pdftoppm keep the page's proportions.
  time_tool(state,
            {"pdftoppm", "-png", "-scale-to-x", std::to_string(kWidth), "-scale-to-y", "-1",
             g_pdf_path.string(), (g_dir / "poppler").string()},
            kPages);
  state.SetLabel("pdftoppm -png at 1200 wide, per page");
}
BENCHMARK(BM_Pdftoppm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The parts of a page image after PDFium: watermark, then PNG encoding.
void BM_StampWatermark(benchmark::State& state) {
  // The size of a US Letter page at kWidth: 1200 * 792 / 612 is about 1553.
  auto raster = view::Raster::create(1200, 1553);
  for (auto _ : state) {
    // Cleared each time so that watermarks do not pile up; the fill is part of the time.
    raster->fill({255, 255, 255, 255});
    view::stamp_watermark(*raster, kWatermark);
  }
}
BENCHMARK(BM_StampWatermark)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodePng(benchmark::State& state) {
  // A page of 56 dark text lines under the watermark, as a rendered page would be.
  auto raster = view::Raster::create(1200, 1553);
  raster->fill({255, 255, 255, 255});
  auto face = view::FontFace::parse(view::watermark_font());
  // Drawn before the timed loop, so only encoding is measured. The last baseline is 160 + 55 * 24
  // = 1480, within the 1553 rows.
  for (int line = 0; line < 56; ++line) {
    view::draw_text_line(*raster, *face,
                         "the policy server grants a lease for each view of the document and "
                         "records every page",
                         110, 160.0f + line * 24.0f, 22, {20, 20, 20});
  }
  view::stamp_watermark(*raster, kWatermark);
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = view::encode_png(*raster);
    size = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchDocument(benchmark::State& state) {
  std::size_t hits = 0;
  for (auto _ : state) {
    // The phrase occurs only where the generator happens to pick these two words in a row, so the
    // count follows from the seed and the word list.
    auto found = view::search_document(g_pdf, "revenue forecast");
    if (!found.ok()) {
      state.SkipWithError(found.error().display().c_str());
      return;
    }
    hits = found->size();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetLabel("all 20 pages, per document");
}
BENCHMARK(BM_SearchDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pdftotext(benchmark::State& state) {
  // Divided by 1, since search too is timed per document.
  time_tool(state, {"pdftotext", g_pdf_path.string(), (g_dir / "text.txt").string()}, 1);
  state.SetLabel("pdftotext of all 20 pages, per document");
}
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Our own libpdfium.so from the build, unless another is named.
  setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);
  // Lives to the end of main, as the tools read and write in this directory during the benchmarks.
  const testing::TempDir dir("vx-view-bench");
  g_dir = dir.path();
  g_pdf = make_text_pdf();
  g_pdf_path = g_dir / "text.pdf";
  testing::write_bytes(g_pdf_path, g_pdf);
  // Done before the benchmarks, so it adds nothing to their times; a failure is printed and the
  // run goes on.
  if (const char* sample = getenv("VX_VIEW_BENCH_SAMPLE")) {
    auto png = view::render_page(g_pdf, 0, kWidth, kWatermark);
    if (png.ok()) {
      testing::write_bytes(sample, *png);
    } else {
      std::fprintf(stderr, "%s\n", png.error().display().c_str());
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
