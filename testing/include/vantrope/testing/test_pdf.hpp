// Small PDFs written by hand for the engine's tests: exact object bodies, an exact
// cross-reference table, Courier text (every glyph 600/1000 of the font size wide) so that the
// position of every character is known.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/testing/process.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::test_pdf {

class Builder {
 public:
  int reserve() {
    bodies_.emplace_back();
    return static_cast<int>(bodies_.size());
  }
  void set(int number, std::string body) { bodies_[number - 1] = std::move(body); }
  int add(std::string body) {
    const int n = reserve();
    set(n, std::move(body));
    return n;
  }
  int add_stream(std::string_view dict_entries, std::string_view data) {
    return add("<< " + std::string(dict_entries) + " /Length " + std::to_string(data.size()) +
               " >>\nstream\n" + std::string(data) + "\nendstream");
  }
  std::string finish(int root) const {
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + bodies_[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies_.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
      char line[24];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
      out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies_.size() + 1) + " /Root " +
           std::to_string(root) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  std::vector<std::string> bodies_;
};

inline std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct Text {
  double x = 0, y = 0, size = 20;
  std::string text;  // Latin-1 bytes in Courier's standard encoding
};

// Content that shows each run in Courier (/F1) with its own text object.
inline std::string text_content(const std::vector<Text>& runs) {
  std::string out;
  for (const Text& t : runs) {
    char head[96];
    std::snprintf(head, sizeof head, "BT /F1 %g Tf %g %g Td (", t.size, t.x, t.y);
    out += head + escape(t.text) + ") Tj ET\n";
  }
  return out;
}

struct Page {
  std::string media_box = "0 0 612 792";
  std::string content;  // the page's content stream
  std::string extra;    // further entries of the page dictionary, e.g. "/Rotate 90"
};

inline Page page(std::string media_box = "0 0 612 792", std::string content = "",
                 std::string extra = "") {
  return Page{std::move(media_box), std::move(content), std::move(extra)};
}

// Catalog 1, page tree 2, Courier 3, then a page dictionary and its content per page.
inline std::string document(const std::vector<Page>& pages, std::string_view catalog_extra = "",
                            std::string_view font_name = "Courier") {
  Builder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const int font =
      b.add("<< /Type /Font /Subtype /Type1 /BaseFont /" + std::string(font_name) + " >>");
  std::string kids;
  for (const Page& p : pages) {
    const int page = b.reserve();
    const int content = b.add_stream("", p.content);
    b.set(page, "<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /MediaBox [" +
                    p.media_box + "] /Resources << /Font << /F1 " + std::to_string(font) +
                    " 0 R >> >> /Contents " + std::to_string(content) + " 0 R " + p.extra + " >>");
    kids += std::to_string(page) + " 0 R ";
  }
  b.set(tree,
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R " +
                     std::string(catalog_extra) + " >>");
  return b.finish(catalog);
}

// An AES-256 encrypted copy made by qpdf, opened with the user password "user".
inline std::string encrypted(const std::string& pdf) {
  const testing::TempDir dir("vx-fpdf");
  testing::write_bytes(dir / "in.pdf", pdf);
  const auto r = testing::run_program({"qpdf", "--encrypt", "user", "owner", "256", "--",
                                       (dir / "in.pdf").string(), (dir / "out.pdf").string()});
  return r.status == 0 ? testing::read_text(dir / "out.pdf") : std::string();
}

// A page with a square annotation and a form field, each with a black appearance.
inline std::string annotated_page(bool with_form) {
  Builder b;
  const int catalog = b.reserve(), tree = b.reserve(), page = b.reserve();
  const int ap =
      b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 20 20]", "0 g 0 0 20 20 re f");
  const int square = b.add("<< /Type /Annot /Subtype /Square /Rect [10 70 30 90] /AP << /N " +
                           std::to_string(ap) + " 0 R >> >>");
  const int field = b.add(
      "<< /Type /Annot /Subtype /Widget /FT /Btn /T (f) /Rect [70 10 90 30] "
      "/P " +
      std::to_string(page) + " 0 R /AP << /N " + std::to_string(ap) + " 0 R >> >>");
  const int content = b.add_stream("", "");
  b.set(page, "<< /Type /Page /Parent " + std::to_string(tree) +
                  " 0 R /MediaBox [0 0 100 100] /Contents " + std::to_string(content) +
                  " 0 R /Annots [" + std::to_string(square) + " 0 R " + std::to_string(field) +
                  " 0 R] >>");
  b.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R " +
                     (with_form ? "/AcroForm << /Fields [" + std::to_string(field) + " 0 R] >>"
                                : std::string()) +
                     " >>");
  return b.finish(catalog);
}

}  // namespace vantrope::test_pdf
