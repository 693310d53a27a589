/*
 * Builds small PDF files in memory with Writer and checks them in two ways: by matching the raw
 * bytes, and by having the external qpdf program read them back. The fixture saves the bytes to a
 * temporary directory and parses qpdf's JSON view, so layout rules are checked on the bytes while
 * escaping and compression are judged by an independent reader. Each test follows the same order:
 * add objects, set the root, call finish, and look at the result only once ok() holds. The error
 * cases stop at finish and need neither the fixture nor qpdf.
 */
#include "vantrope/doc-formats/pdf_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "vantrope/testing/process.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::formats::pdf {
namespace {

using vantrope::testing::run_program;
using vantrope::testing::RunResult;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

class PdfWriterTest : public ::testing::Test {
 protected:
  // Uses one fixed file name, so two saves within a test share a path. gtest builds a new fixture,
  // and with it a new dir_, for each test.
  std::string save(const Bytes& pdf) {
    const auto path = (dir_ / "out.pdf").string();
    write_bytes(path, pdf);
    return path;
  }

  // The "qpdf" object map of qpdf's JSON view of the file.
  nlohmann::json objects(const std::string& path) {
    const RunResult r = run_program({"qpdf", "--json=2", "--json-key=qpdf", path});
    EXPECT_EQ(r.status, 0);
    // In version 2 of the JSON format "qpdf" is a two-element array: element 0 holds file-level
    // facts, element 1 maps keys such as "obj:4 0 R" and "trailer" to their contents.
    return nlohmann::json::parse(r.out)["qpdf"][1];
  }

  TempDir dir_{"vx-pdfw"};
};

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every cross-reference entry points at its own "N 0 obj" line and startxref at "xref".
void expect_exact_xref(const Bytes& pdf, std::size_t objects) {
  const std::string s = text_of(pdf);
  const auto sx = s.rfind("startxref\n");
  ASSERT_NE(sx, std::string::npos);
  // Skips the 10 characters of "startxref\n"; stoul then stops at the first character that is not
  // a digit.
  const std::size_t xref = std::stoul(s.substr(sx + 10));
  ASSERT_EQ(s.compare(xref, 5, "xref\n"), 0);
  // The count includes the free entry for object 0, so 5 objects give "0 6".
  const std::string head = "xref\n0 " + std::to_string(objects + 1) + "\n";
  ASSERT_EQ(s.compare(xref, head.size(), head), 0);
  std::size_t pos = xref + head.size();
  EXPECT_EQ(s.substr(pos, 20), "0000000000 65535 f \n");
  for (std::size_t n = 1; n <= objects; ++n) {
    // Entries are exactly 20 bytes, so stepping before reading moves past the free entry first and
    // leaves pos on the last entry when the loop ends.
    pos += 20;
    const std::string entry = s.substr(pos, 20);
    ASSERT_EQ(entry.substr(10), " 00000 n \n") << entry;
    const std::size_t off = std::stoul(entry.substr(0, 10));
    const std::string label = std::to_string(n) + " 0 obj\n";
    EXPECT_EQ(s.compare(off, label.size(), label), 0) << "object " << n;
  }
  EXPECT_EQ(s.compare(pos + 20, 8, "trailer\n"), 0);
}

TEST_F(PdfWriterTest, ReservedObjectKeepsItsNumberAndXrefOffsetsAreExact) {
  Writer w("1.5");
  // Pages and page refer to each other, so the number is reserved before the contents are known.
  // Numbers follow call order, reservations included: pages 1, font 2, content 3, page 4, catalog
  // 5. The literal text expected below depends on that order.
  const auto pages = w.reserve();
  const auto font = w.add(Dict{{"Type", name("Font")}, {"BaseFont", name("Helvetica")}});
  const auto content = w.add_stream({}, as_bytes("BT ET"));
  const auto page =
      w.add(Dict{{"Type", name("Page")}, {"Parent", ref(pages)}, {"Contents", ref(content)}});
  w.set(pages, Dict{{"Type", name("Pages")},
                    {"Kids", Array{ref(page)}},
                    {"Count", 1},
                    {"Font", ref(font)},
                    {"MediaBox", Array{0, 0, 612, 792}}});
  const auto catalog = w.add(Dict{{"Type", name("Catalog")}, {"Pages", ref(pages)}});
  w.set_root(ref(catalog));
  auto pdf = w.finish();
  ASSERT_TRUE(pdf.ok()) << pdf.error();

  const std::string s = text_of(*pdf);
  EXPECT_EQ(s.rfind("%PDF-1.5\n", 0), 0u);
  EXPECT_NE(s.find("1 0 obj\n<< /Type /Pages /Kids [4 0 R] /Count 1 /Font 2 0 R "
                   "/MediaBox [0 0 612 792] >>\nendobj\n"),
            std::string::npos);
  EXPECT_NE(s.find("3 0 obj\n<< /Length 5 >>\nstream\nBT ET\nendstream\nendobj\n"),
            std::string::npos);
  // Size is the highest object number plus one: 5 + 1 = 6.
  EXPECT_NE(s.find("trailer\n<< /Size 6 /Root 5 0 R >>\n"), std::string::npos);
  EXPECT_EQ(s.find("/ID"), std::string::npos);
  expect_exact_xref(*pdf, 5);

  const auto path = save(*pdf);
  const RunResult check = run_program({"qpdf", "--check", path});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
  const auto obj = objects(path);
  EXPECT_EQ(obj["obj:1 0 R"]["value"]["/Kids"][0], "4 0 R");
  EXPECT_EQ(obj["obj:4 0 R"]["value"]["/Parent"], "1 0 R");
  EXPECT_EQ(obj["trailer"]["value"]["/Root"], "5 0 R");
}

TEST_F(PdfWriterTest, LiteralStringsAndNamesReadBackUnchanged) {
  struct Case {
    std::string bytes;
    std::string hex;  // as a reader decodes them
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Document ID: a(b)c", "446f63756d656e742049443a206128622963"},
      {"((", "2828"},
      {"))\\", "29295c"},
      {"\\(", "5c28"},
      {"line\rfeed\r\n", "6c696e650d666565640d0a"},
      {std::string("\x00\xff", 2), "00ff"},
  };
  Writer w("1.5");
  std::vector<std::uint32_t> numbers;
  for (const auto& c : cases) numbers.push_back(w.add(Value(LiteralString{c.bytes})));
  // A space ends a PDF name and # starts a hex escape, so both must be written escaped for qpdf to
  // return them unchanged.
  const auto named = w.add(Dict{{"Odd Key#", name("a b/c(d)")}});
  const auto catalog = w.add(Dict{{"Type", name("Catalog")}});
  w.set_root(ref(catalog));
  auto pdf = w.finish();
  ASSERT_TRUE(pdf.ok()) << pdf.error();

  const auto obj = objects(save(*pdf));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string key = "obj:" + std::to_string(numbers[i]) + " 0 R";
    const std::string v = obj[key]["value"];
    // qpdf shows text strings as "u:<text>" and others as "b:<hex>".
    std::string hex;
    if (v.starts_with("u:")) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Turns text back into hex so both forms compare alike: "((" comes back as "u:((" and
      // becomes "2828". The unsigned type keeps bytes from 0x80 up from giving a negative index.
      for (unsigned char c : v.substr(2)) hex += {kHex[c >> 4], kHex[c & 15]};
    } else {
      hex = v.substr(2);
    }
    EXPECT_EQ(hex, cases[i].hex) << "case " << i;
  }
  const std::string key = "obj:" + std::to_string(named) + " 0 R";
  EXPECT_EQ(obj[key]["value"]["/Odd Key#"], "/a b/c(d)");
}

TEST_F(PdfWriterTest, FlateStreamsDecodeToTheirDataAndSmallGainsStayRaw) {
  // The fixed seed gives the same noise on every run. Random bytes do not shrink under deflate,
  // whereas 6000 equal bytes shrink to almost nothing, so the two inputs fall on opposite sides of
  // the writer's choice.
  std::mt19937 rng(7);
  Bytes noise(200);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const Bytes white(6000, 0xff);

  Writer w("1.5");
  auto packed = w.add_flate_stream({{"Type", name("XObject")}}, white);
  auto raw = w.add_flate_stream({{"Type", name("XObject")}}, noise);
  ASSERT_TRUE(packed.ok() && raw.ok());
  w.set_root(ref(w.add(Dict{{"Type", name("Catalog")}})));
  auto pdf = w.finish();
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  const auto path = save(*pdf);

  const auto obj = objects(path);
  const auto& packed_dict = obj["obj:" + std::to_string(*packed) + " 0 R"]["stream"]["dict"];
  EXPECT_EQ(packed_dict["/Filter"], "/FlateDecode");
  EXPECT_LT(packed_dict["/Length"].get<int>(), 100);
  const auto& raw_dict = obj["obj:" + std::to_string(*raw) + " 0 R"]["stream"]["dict"];
  // Without a filter the stored length must equal the input, 200 bytes.
  EXPECT_FALSE(raw_dict.contains("/Filter"));
  EXPECT_EQ(raw_dict["/Length"], 200);

  // qpdf undoes whatever filter the dictionary names, so one comparison covers both the compressed
  // and the raw stream.
  for (const auto& [number, data] : {std::pair{*packed, white}, std::pair{*raw, noise}}) {
    const RunResult r = run_program(
        {"qpdf", "--show-object=" + std::to_string(number), "--filtered-stream-data", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text_of(data)) << "object " << number;
  }
}

// Each writer has a single fault, so the message can be matched exactly: the first has a root but
// leaves object 1 unset, the second has an object but no root. Both faults surface only at finish,
// as an error result.
TEST(PdfWriterErrors, UnsetReservationOrMissingCatalogFails) {
  Writer unset("1.5");
  unset.reserve();
  unset.set_root(ref(unset.add(Dict{{"Type", name("Catalog")}})));
  auto a = unset.finish();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "object 1 was reserved but never set");

  Writer no_root("1.5");
  no_root.add(Dict{});
  auto b = no_root.finish();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "the document has no catalog");
}

}  // namespace
}  // namespace vantrope::formats::pdf
