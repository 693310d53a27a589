// The secure viewer against the real embedded policy server in this process: a sealed 20-page
// and a 200-page PDF opened (integrity check, lease, permit, server session, key recovery,
// decryption, registration) with page 0 fetched through the sealview handler, then every page
// in turn; beside `mutool draw -w 1200` of the same pages in the same run, once for page 0 as
// a whole process and once for all pages. The PNG encoding of one page is timed on its own,
// since it is most of a page's cost.
//
// Run it by hand (it is not a test): viewer_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_desk.hpp"
#include "broker/broker_state.hpp"
#include "platform/credential_store.hpp"
#include "policy_client/http_client.hpp"
#include "policy_fixture.hpp"
#include "sealing/seal_document.hpp"
#include "vantrope/seal-view/render.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/test_pdf.hpp"
#include "viewer/sealview_requests.hpp"
#include "viewer/secure_view.hpp"
#include "viewer/view_sessions.hpp"

namespace {

using namespace vantrope;
using namespace vantrope::desktop;
namespace fs = std::filesystem;
using bench::Clock;

using bench::best_of;
using bench::seconds_since;

// Pages of 40 lines of text each, as a typed report has.
std::string text_pdf(int pages) {
  std::vector<test_pdf::Page> list;
  for (int p = 0; p < pages; ++p) {
    std::vector<test_pdf::Text> runs;
    for (int line = 0; line < 40; ++line)
      runs.push_back({60, 760.0 - line * 18, 11,
                      "Page " + std::to_string(p + 1) + " line " + std::to_string(line + 1) +
                          ": quarterly figures, budget lines and the notes that go with them."});
    list.push_back(test_pdf::page("0 0 612 792", test_pdf::text_content(runs)));
  }
  return test_pdf::document(list);
}

bool run_ok(const std::vector<std::string>& argv) {
  const auto run = run_child(argv);
  if (!run.ok() || !run->succeeded()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(),
                 run.ok() ? run->err.c_str() : run.error().c_str());
    return false;
  }
  return true;
}

void print_ms(const char* what, std::optional<double> s) {
  if (!s) {
    std::printf("  %-52s failed\n", what);
    return;
  }
  std::printf("  %-52s %9.2f ms\n", what, *s * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);

  const bench::BenchDesk desk("vx-viewer-bench");
  const vantrope::testing::TempDir& dir = desk.dir;
  const BrokerSlot& slot = desk.slot;
  const ConversionOptions& conversion = desk.conversion;
  const CredentialAccess& access = desk.access;
  const Sealer sealer(slot, access, conversion);
  ViewSessionRegistry registry;
  const SecureViewer viewer(slot, access, registry);

  for (const int pages : {20, 200}) {
    const fs::path source = dir / "docs" / ("report-" + std::to_string(pages) + ".pdf");
    if (!write_file_atomic(source, text_pdf(pages)).ok()) return 1;
    SealArguments args;
    args.path = source.string();
    args.policy = {true, false, false};
    args.mode = "full";
    const auto sealed = sealer.seal_document(args);
    if (!sealed.ok()) {
      std::fprintf(stderr, "seal failed: %s\n", sealed.error().c_str());
      return 1;
    }
    std::printf("%d pages (%ju bytes)\n", pages,
                static_cast<std::uintmax_t>(fs::file_size(source)));

    const std::string out = (dir / "mutool-%d.png").string();
    const auto mutool_first = best_of(runs, [&] {
      return run_ok({"mutool", "draw", "-q", "-w", "1200", "-o", out, source.string(), "1"});
    });
    const auto mutool_all = best_of(runs, [&] {
      return run_ok({"mutool", "draw", "-q", "-w", "1200", "-o", out, source.string()});
    });

    std::optional<double> open_first;
    std::optional<double> every_page;
    for (int r = 0; r < runs; ++r) {
      const auto start = Clock::now();
      const auto opened = viewer.open_secure_view(sealed->document_id, nullptr);
      if (!opened.ok()) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
        return 1;
      }
      const std::string token = (*opened)["view_token"];
      if (serve_sealview_request(registry, "/" + token + "/0").status != 200) return 1;
      const double first = seconds_since(start);
      const auto all_start = Clock::now();
      for (int p = 1; p < pages; ++p)
        if (serve_sealview_request(registry, "/" + token + "/" + std::to_string(p)).status != 200)
          return 1;
      const double rest = seconds_since(all_start) / (pages - 1);
      (void)viewer.close_secure_view(token, nullptr);
      open_first = open_first ? std::min(*open_first, first) : first;
      every_page = every_page ? std::min(*every_page, rest) : rest;
    }

    // The page engine alone, on the first and the last page: shows what a page costs the
    // engine for a document of this size, with no registry or handler around it.
    const std::string pdf_text = text_pdf(pages);
    const ByteView pdf = as_bytes(pdf_text);
    const view::WatermarkText mark{"bench / 0123456789abcdef", "VIEWER=bench"};
    const auto engine_first =
        best_of(runs, [&] { return view::render_page(pdf, 0, 1200, mark).ok(); });
    const auto engine_last = best_of(runs, [&] {
      return view::render_page(pdf, static_cast<std::uint16_t>(pages - 1), 1200, mark).ok();
    });

    print_ms("open + page 0 (viewer)", open_first);
    print_ms("render_page of page 0 alone (page engine)", engine_first);
    print_ms("render_page of the last page alone (page engine)", engine_last);
    print_ms("mutool draw -w 1200 of page 1, whole process", mutool_first);
    print_ms("each further page (viewer, per page)", every_page);
    const std::optional<double> mutool_per_page =
        mutool_all ? std::optional<double>(*mutool_all / pages) : std::nullopt;
    print_ms("mutool draw -w 1200 of every page, per page", mutool_per_page);
    if (open_first && mutool_first)
      std::printf("  open + first page / mutool one page: %.2fx (target <= 1.5)\n",
                  *open_first / *mutool_first);
    if (every_page && mutool_per_page)
      std::printf("  further page / mutool per page:      %.2fx (target <= 0.5)\n",
                  *every_page / *mutool_per_page);
  }

  // The PNG encoding of one watermarked page at 1200 x 1553, on its own.
  auto raster = view::Raster::create(1200, 1553);
  if (!raster) return 1;
  raster->fill({255, 255, 255, 255});
  view::stamp_watermark(*raster, {"bench / 0123456789abcdef",
                                  "VIEWER=bench | PC=bench | IP=127.0.0.1 | DEVICE=dev | "
                                  "SESSION=sess_0123456789abcdef | UTC=2026-01-01 00:00:00Z"});
  const auto encode = best_of(runs * 3, [&] { return view::encode_png(*raster).ok(); });
  print_ms("PNG encoding of one watermarked page", encode);
  return 0;
}
