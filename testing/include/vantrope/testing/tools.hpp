// The real document tools that check what the code writes: pdftotext, qpdf and LibreOffice.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantrope/testing/process.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::testing {

// The text of a PDF file as pdftotext reads it with `options` (e.g. "-layout"), or a note of
// the failure that no expected text can match.
inline std::string pdftotext(const std::filesystem::path& pdf,
                             std::vector<std::string> options = {}) {
  std::vector<std::string> args = {"pdftotext"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(pdf.string());
  args.push_back("-");
  RunResult r = run_program(args, {.timeout = std::chrono::seconds(60)});
  if (r.status != 0) return "<pdftotext failed with status " + std::to_string(r.status) + ">";
  return std::move(r.out);
}

// The same for PDF bytes, written to a folder of their own first.
inline std::string pdftotext(std::span<const std::uint8_t> pdf,
                             std::vector<std::string> options = {}) {
  TempDir dir("vx-pdftotext");
  write_bytes(dir / "in.pdf", pdf);
  return pdftotext(dir / "in.pdf", std::move(options));
}

// qpdf --check of PDF bytes: the exit status (0: clean, 2: errors, 3: warnings) and all that
// it printed.
inline std::pair<int, std::string> qpdf_check(std::span<const std::uint8_t> pdf) {
  TempDir dir("vx-qpdf");
  write_bytes(dir / "in.pdf", pdf);
  RunResult r = run_program({"qpdf", "--check", (dir / "in.pdf").string()},
                            {.timeout = std::chrono::seconds(60), .output = Output::Both});
  return {r.status, std::move(r.out)};
}

// Converts the files to PDF with LibreOffice in one run, with a profile of its own inside
// `dir`, writing "<stem>.pdf" files into `dir`; the output is kept for failure messages.
inline RunResult convert_with_libreoffice(const std::filesystem::path& dir,
                                          const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> args = {
      "soffice",      "--headless",
      "--norestore",  "-env:UserInstallation=file://" + (dir / "profile").string(),
      "--convert-to", "pdf",
      "--outdir",     dir.string()};
  for (const auto& f : files) args.push_back(f.string());
  return run_program(args, {.timeout = std::chrono::seconds(240), .output = Output::Both});
}

}  // namespace vantrope::testing
