// Small PDFs made in memory for the PDF tests, and a runner for the real tools that read them.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vantrope/support/bytes.hpp"
#include "vantrope/support/pdf_writer.hpp"

extern char** environ;

namespace vantrope::core::pdf_fixture {

namespace pdf = vantrope::pdf;

// GCC 12 reports moves of the writer's variant values as possibly uninitialized; they are not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Builds a document page by page: every page hangs under one Pages node unless told otherwise.
class PdfBuilder {
 public:
  PdfBuilder() : pages_(writer_.reserve()) {}

  std::uint32_t pages_node() const { return pages_; }
  pdf::Writer& writer() { return writer_; }

  // A simple font; with `to_unicode` it carries that character map as its ToUnicode stream.
  std::uint32_t simple_font(std::optional<std::string> to_unicode = {}) {
    return font("Type1", "Helvetica", std::move(to_unicode));
  }
  std::uint32_t type0_font(std::optional<std::string> to_unicode = {}) {
    return font("Type0", "NotoSansCJK", std::move(to_unicode));
  }
  std::uint32_t font(const std::string& subtype, const std::string& base,
                     std::optional<std::string> to_unicode) {
    pdf::Dict dict{{"Type", pdf::name("Font")},
                   {"Subtype", pdf::name(subtype)},
                   {"BaseFont", pdf::name(base)}};
    if (to_unicode) dict.emplace_back("ToUnicode", pdf::ref(stream(*to_unicode)));
    return writer_.add(dict);
  }

  std::uint32_t stream(const std::string& data, bool flate = false) {
    if (flate) return writer_.add_flate_stream({}, as_bytes(data)).value();
    return writer_.add_stream({}, as_bytes(data));
  }

  // Resources naming the given fonts F1, F2, ... in order.
  static pdf::Dict fonts(const std::vector<std::uint32_t>& font_refs) {
    pdf::Dict entries;
    for (std::size_t i = 0; i < font_refs.size(); ++i) {
      entries.emplace_back("F" + std::to_string(i + 1), pdf::ref(font_refs[i]));
    }
    return pdf::Dict{{"Font", entries}};
  }

  // A page whose Contents is one reference (one stream) or an array (several streams).
  // Resources are left out when `resources` is empty.
  std::uint32_t page(const std::vector<std::string>& contents, const pdf::Dict& resources = {},
                     bool flate = false) {
    pdf::Dict dict{{"Type", pdf::name("Page")},
                   {"Parent", pdf::ref(pages_)},
                   {"MediaBox", pdf::Array{0, 0, 612, 792}}};
    if (!resources.empty()) dict.emplace_back("Resources", resources);
    if (contents.size() == 1) {
      dict.emplace_back("Contents", pdf::ref(stream(contents[0], flate)));
    } else if (!contents.empty()) {
      pdf::Array refs;
      for (const auto& c : contents) refs.push_back(pdf::ref(stream(c, flate)));
      dict.emplace_back("Contents", refs);
    }
    return add_page(dict);
  }

  std::uint32_t add_page(const pdf::Dict& dict) {
    auto number = writer_.add(dict);
    kids_.push_back(pdf::ref(number));
    return number;
  }

  // Finishes with the default Pages node, or `pages_dict` instead when given.
  Bytes finish(std::optional<pdf::Dict> pages_dict = {}) {
    pdf::Dict pages =
        pages_dict.value_or(pdf::Dict{{"Type", pdf::name("Pages")},
                                      {"Kids", kids_},
                                      {"Count", static_cast<std::int64_t>(kids_.size())}});
    writer_.set(pages_, pages);
    auto catalog =
        writer_.add(pdf::Dict{{"Type", pdf::name("Catalog")}, {"Pages", pdf::ref(pages_)}});
    writer_.set_root(pdf::ref(catalog));
    return writer_.finish().value();
  }

  const pdf::Array& kids() const { return kids_; }

 private:
  pdf::Writer writer_{"1.4"};
  std::uint32_t pages_;
  pdf::Array kids_;
};

#pragma GCC diagnostic pop

// One page showing `content` with font F1 (a simple font without a character map).
inline Bytes one_page_pdf(const std::string& content, bool flate = false) {
  PdfBuilder b;
  auto f = b.simple_font();
  b.page({content}, PdfBuilder::fonts({f}), flate);
  return b.finish();
}

// A private folder that is removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vx-pdf-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program with its arguments, standard output and error into `output`; returns the exit
// status, or -1 when it could not be started or did not exit normally.
inline int run_tool(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The text that pdftotext reads from the PDF.
inline std::string pdftotext(const Bytes& pdf_bytes) {
  TempDir dir;
  auto in = dir.path() / "in.pdf";
  auto out = dir.path() / "out.txt";
  write_bytes(in, pdf_bytes);
  if (run_tool({"pdftotext", in.string(), out.string()}, dir.path() / "log.txt") != 0) {
    return "<pdftotext failed: " + read_text(dir.path() / "log.txt") + ">";
  }
  return read_text(out);
}

// qpdf --check: the exit status (0: clean, 2: errors, 3: warnings) and what it printed.
inline std::pair<int, std::string> qpdf_check(const Bytes& pdf_bytes) {
  TempDir dir;
  auto in = dir.path() / "in.pdf";
  write_bytes(in, pdf_bytes);
  int rc = run_tool({"qpdf", "--check", in.string()}, dir.path() / "log.txt");
  return {rc, read_text(dir.path() / "log.txt")};
}

}  // namespace vantrope::core::pdf_fixture
