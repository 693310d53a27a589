// Real DOCX files for the tests, written by LibreOffice from a flat OpenDocument text: the
// paragraphs of the body (an empty text gives an empty paragraph) and an optional page header.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/process.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop::testing {

struct WriterDocument {
  std::vector<std::string> paragraphs;
  std::string header;  // none when empty
};

inline std::string flat_odt(const WriterDocument& doc) {
  std::string body;
  for (const std::string& p : doc.paragraphs) {
    body += p.empty() ? "<text:p/>" : "<text:p>" + formats::escape_xml(p) + "</text:p>";
  }
  const std::string header =
      doc.header.empty()
          ? ""
          : "<style:header><text:p>" + formats::escape_xml(doc.header) + "</text:p></style:header>";
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles><style:page-layout style:name="pm1">
<style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm"/>
<style:header-style/></style:page-layout></office:automatic-styles>
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1">)" +
         header + R"(</style:master-page></office:master-styles>
<office:body><office:text>)" +
         body + "</office:text></office:body></office:document>\n";
}

// The DOCX that LibreOffice saves for each document, in one run; empty bytes for a document
// it did not write, with its output in `log`.
inline std::vector<Bytes> libreoffice_docx(const std::vector<WriterDocument>& docs,
                                           std::string& log) {
  vantrope::testing::TempDir dir("vx-writer-docx");
  std::vector<std::string> args = {
      "soffice",      "--headless",
      "--norestore",  "-env:UserInstallation=file://" + (dir / "profile").string(),
      "--convert-to", "docx:MS Word 2007 XML",
      "--outdir",     (dir / "out").string()};
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto source = dir / ("doc" + std::to_string(i) + ".fodt");
    vantrope::testing::write_bytes(source, flat_odt(docs[i]));
    args.push_back(source.string());
  }
  auto run = vantrope::testing::run_program(
      args, {.timeout = std::chrono::seconds(240), .output = vantrope::testing::Output::Both});
  log = run.out;
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string bytes =
        vantrope::testing::read_text(dir / "out" / ("doc" + std::to_string(i) + ".docx"));
    out.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace vantrope::desktop::testing
