// The real document tools that check what the code writes, and make what it reads: pdftotext,
// qpdf, LibreOffice and Ghostscript.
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

// A PDF as Ghostscript's PDF writer makes it: `lines` shown one below the other in `font` (a
// font name that Ghostscript finds, such as NimbusSans-Regular, or a TrueType font's name with
// its folder in `font_path`), each font embedded as a subset holding the glyphs shown and
// nothing else unless `options` say otherwise. Empty when Ghostscript failed; its output is in
// `log`.
inline std::vector<std::uint8_t> ghostscript_pdf(const std::string& font,
                                                 const std::vector<std::string>& lines,
                                                 std::string& log,
                                                 const std::string& font_path = "",
                                                 const std::vector<std::string>& options = {}) {
  TempDir dir("vx-ghostscript");
  std::string program = "%!PS\n/" + font + " findfont 18 scalefont setfont\n";
  int y = 720;
  for (const std::string& line : lines) {
    std::string literal;
    for (char c : line) {
      if (c == '(' || c == ')' || c == '\\') literal += '\\';
      literal += c;
    }
    program += "72 " + std::to_string(y) + " moveto (" + literal + ") show\n";
    y -= 30;
  }
  program += "showpage\n";
  write_bytes(dir / "in.ps", std::string_view(program));
  std::vector<std::string> args = {"gs",      "-q",      "-dNOPAUSE",
                                   "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite"};
  if (!font_path.empty()) args.push_back("-sFONTPATH=" + font_path);
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-o", (dir / "out.pdf").string(), (dir / "in.ps").string()});
  RunResult r = run_program(args, {.timeout = std::chrono::seconds(120), .output = Output::Both});
  log = r.out;
  if (r.status != 0) return {};
  std::string bytes = read_text(dir / "out.pdf");
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace vantrope::testing
