// What a test of a program ended during an Office seal looks for: a DOCX long enough that
// LibreOffice takes a while over it, the files that still hold its text, and the LibreOffice
// processes that still run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vantrope/doc-formats/docx_cover.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::testing {

// Words of the document's body, which no other file of a test holds.
inline constexpr std::string_view kReportText = "the contractor shall deliver the reporting portal";

inline Bytes long_report() {
  std::vector<std::string> paragraphs;
  for (int i = 0; i < 5000; ++i)
    paragraphs.push_back("Paragraph " + std::to_string(i + 1) + ": " + std::string(kReportText));
  return formats::write_minimal_docx(formats::paragraphs_to_document_xml(paragraphs)).value();
}

// The entries under `folder`, at any depth, whose names begin with `prefix`.
inline std::vector<std::filesystem::path> entries_named(const std::filesystem::path& folder,
                                                        const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
  return found;
}

// Whether a file under `folder` whose name begins with `prefix` holds the document's text.
inline bool holds_report(const std::filesystem::path& folder, const std::string& prefix = "") {
  for (const std::filesystem::path& path : entries_named(folder, prefix)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) &&
        read_text(path).find(kReportText) != std::string::npos)
      return true;
  }
  return false;
}

// The live processes whose command line names `text`: LibreOffice, and the kept one's worker,
// name their profile in the data folder.
inline std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_text(e.path() / "cmdline").find(text) == std::string::npos) continue;
    if (read_text(e.path() / "stat").find(") Z ") == std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace vantrope::testing
