/*
 * Checks the conversion of documents to PDF and the removal of the folders it works in. Most tests
 * put a shell script named soffice on the search path, so that success, failure, bad output and
 * hanging can be produced at will; a few run the real LibreOffice. The fixture gives each test its
 * own temporary and bin folders, and leftover_folders shows whether a copy of a document stayed
 * behind. The clean-up tests build folders by name and age, and the last ones clean up or end the
 * program while a conversion is running.
 */
#include "conversion/conversion.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vantrope/doc-formats/docx_cover.hpp"
#include "vantrope/doc-formats/pdf_cover.hpp"
#include "vantrope/seal-view/engine.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/tools.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrope::testing::pdftotext;
using vantrope::testing::read_text;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

// The error text is kept in two halves, since the application's name and an optional reason stand
// between them; a test below also needs the length of the second half.
constexpr std::string_view kFinalBefore = "이 문서를 보호 열람용으로 변환할 수 없습니다. 이 PC에 ";
constexpr std::string_view kFinalAfter = ". 또는 원본을 PDF로 저장한 뒤 다시 봉인하세요.";

// Without a detail the bracketed part is left out altogether, which is the form for a conversion
// that was never tried.
std::string final_error(std::string_view app, std::string_view detail = {}) {
  std::string s = std::string(kFinalBefore) + std::string(app) + "이(가) 필요합니다";
  if (!detail.empty()) s += " (변환 시도 실패: " + std::string(detail) + ")";
  return s + std::string(kFinalAfter);
}

// When the process `pid` started, in clock ticks since boot: the 22nd field of its stat line.
unsigned long long start_time(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program's name in brackets and may itself hold spaces or brackets, so
  // counting starts after the last ")".
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // The first field read here is the 3rd of the line, so 20 reads end on the 22nd.
  for (int i = 0; i < 20; ++i) fields >> field;
  return std::stoull(field);
}

// A failure gives empty bytes instead of stopping here, so it shows up in the conversion that is
// handed them.
Bytes docx(const std::vector<std::string>& paragraphs) {
  auto d = formats::write_minimal_docx(formats::paragraphs_to_document_xml(paragraphs));
  return d.ok() ? d.value() : Bytes{};
}

class ConversionTest : public ::testing::Test {
 protected:
  // bin_ starts out empty, and as the search path that means no converter until with_stand_in
  // writes one. The 0 keeps an engine folder already set in the environment.
  void SetUp() override {
    setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);
    temp_ = root_ / "tmp";
    bin_ = root_ / "bin";
    fs::create_directories(temp_);
    fs::create_directories(bin_);
  }

  // No converter anywhere on the search path.
  ConversionOptions without_converter() const {
    ConversionOptions o;
    o.temp_dir = temp_;
    // The search path is replaced, not extended, so a LibreOffice installed on the machine is not
    // found.
    o.search_path = bin_.string();
    return o;
  }

  // A stand-in converter: records its arguments and the mode of its output folder, then runs
  // `action` with $out naming that folder.
  ConversionOptions with_stand_in(const std::string& action, const std::string& shebang = "/bin/sh",
                                  std::chrono::seconds timeout = 60s) {
    // The script stays in bin_ for the rest of the test, so options made by without_converter
    // after this call would find it too.
    const fs::path script = bin_ / "soffice";
    // The loop remembers the argument before the current one, so the value that follows --outdir
    // ends up in out. Both reports are written before the action runs, so they exist even if the
    // action fails or hangs.
    write_bytes(
        script,
        "#!" + shebang + "\n" +
            "out=''; prev=''\n"
            "for a in \"$@\"; do [ \"$prev\" = --outdir ] && out=\"$a\"; prev=\"$a\"; done\n"
            "printf '%s\\n' \"$@\" > '" +
            (root_ / "args.txt").string() + "'\n" + "stat -c %a \"$out\" > '" +
            (root_ / "mode.txt").string() + "'\n" + action + "\n");
    // Without the execute permission the script could not be started at all.
    fs::permissions(script, fs::perms::owner_all);
    ConversionOptions o = without_converter();
    o.timeout = timeout;
    return o;
  }

  // Lists whatever lies in the temporary folder, not just names with the prefix, so a stray file
  // counts as left behind as well.
  std::vector<std::string> leftover_folders() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp_)) names.push_back(e.path().filename());
    return names;
  }

  TempDir root_{"vx-convert-test"};
  fs::path temp_, bin_;
};

TEST_F(ConversionTest, PdfIsTakenUnchangedOnlyWhenItStartsWithTheMagic) {
  // No more than a beginning of a PDF: the test of the content goes by its first bytes and does
  // not parse the rest.
  const std::string real = "%PDF-1.7\nanything";
  auto ok = convert_to_pdf("pdf", as_bytes(real), without_converter());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(as_text(ok->pdf), real);
  EXPECT_EQ(ok->fidelity, RenderFidelity::Native);
  EXPECT_EQ(fidelity_text(ok->fidelity), "native");
  EXPECT_TRUE(ok->lines.empty());
  EXPECT_FALSE(ok->notice_code);

  // A zip archive, a beginning one byte short of "%PDF" and empty input: what the bytes say
  // overrides the extension in all three.
  for (const Bytes& bad : {docx({"x"}), to_bytes("%PD"), Bytes{}}) {
    auto r = convert_to_pdf("pdf", bad, without_converter());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "확장자는 PDF인데 내용이 PDF가 아닙니다");
  }
}

TEST_F(ConversionTest, WithoutConverterDocxAndCsvComposeTheirText) {
  struct Case {
    std::string ext;
    Bytes bytes;
    std::vector<std::string> lines;  // texts of the composed lines
    int pages;
  };
  // The csv row shows the text rules: a tab becomes four spaces, the "\r" before a line feed goes,
  // commas and quotes stay, each of the two invalid bytes becomes one replacement character, and
  // the last line needs no line feed. In the docx row the empty paragraph yields no line.
  const std::vector<Case> cases = {
      {"docx",
       docx({"Vantrope 변환 시험", "", "둘째 문단"}),
       {"Vantrope 변환 시험", "둘째 문단"},
       1},
      {"docx", docx({}), {}, 1},  // no text: one blank page, no text index
      {"csv",
       to_bytes("name\tamount,x\r\nkim,\"1\"\r\n\xff\xfe\nlast"),
       {"name    amount,x", "kim,\"1\"", "\xEF\xBF\xBD\xEF\xBF\xBD", "last"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext + " " + std::to_string(c.lines.size()));
    auto r = convert_to_pdf(c.ext, c.bytes, without_converter());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->fidelity, RenderFidelity::TextOnly);
    EXPECT_EQ(fidelity_text(r->fidelity), "text-only");
    EXPECT_EQ(r->notice_code, "conversion.textOnly");
    std::vector<std::string> texts;
    for (const auto& l : r->lines) texts.push_back(l.text);
    EXPECT_EQ(texts, c.lines);
    // Asking for the layout makes the engine open the composed PDF, so this also shows that the
    // file can be read.
    auto layout = view::page_aspect_ratios(r->pdf);
    ASSERT_TRUE(layout.ok()) << layout.error().display();
    EXPECT_EQ(layout->page_count, c.pages);
  }
  EXPECT_TRUE(leftover_folders().empty());
}

TEST_F(ConversionTest, WithoutConverterOtherKindsNameTheApplication) {
  struct Case {
    std::string ext;
    Bytes bytes;
    std::string app;
  };
  // These kinds have no text to fall back on, so their content does not matter here. The docx that
  // is no zip ends the same way, because its text cannot be extracted.
  const std::vector<Case> cases = {
      {"xlsx", to_bytes("PK\3\4"), "LibreOffice Calc"},
      {"xls", to_bytes("x"), "LibreOffice Calc"},
      {"pptx", to_bytes("x"), "LibreOffice Impress"},
      {"ppt", to_bytes("x"), "LibreOffice Impress"},
      {"hwp", to_bytes("x"), "한컴오피스 한글"},
      {"hwpx", to_bytes("x"), "한컴오피스 한글"},
      {"docx", to_bytes("not a zip"), "LibreOffice Writer"},  // no document part to compose
  };
  for (const auto& c : cases) {
    auto r = convert_to_pdf(c.ext, c.bytes, without_converter());
    ASSERT_FALSE(r.ok()) << c.ext;
    // No detail is expected, as no conversion was attempted that could have failed.
    EXPECT_EQ(r.error(), final_error(c.app)) << c.ext;
  }
}

TEST_F(ConversionTest, StandInConverterOutcomes) {
  const fs::path good = root_ / "good.pdf";
  write_bytes(good, as_text(*formats::build_sample_pdf()));
  // The defaults suit most rows; a row names the last two members only to break the start or to
  // shorten the time-out.
  struct Case {
    std::string name;
    std::string action;
    std::string detail;  // empty: converted
    std::string shebang = "/bin/sh";
    // Only the hanging converter meets the time-out; the others get room on a loaded machine.
    std::chrono::seconds timeout = 60s;
  };
  // What decides is the PDF, not the exit code: 0 and 3 both fail when no file appears. The reason
  // is taken from the error output, trimmed, or from the standard output if that is all there is.
  // The hanging converter has already written a good PDF, which still does not count, since it
  // never finished.
  const std::vector<Case> cases = {
      {"converts", "cp '" + good.string() + "' \"$out/source.pdf\"", ""},
      {"no output, says why", "echo '  nothing to convert  ' >&2; exit 0",
       "원본 앱 변환이 PDF를 만들지 못했습니다: nothing to convert"},
      {"no output, stdout only", "echo 'only here'; exit 3",
       "원본 앱 변환이 PDF를 만들지 못했습니다: only here"},
      {"not a PDF", "echo hello > \"$out/source.pdf\"", "원본 앱 변환 결과가 PDF가 아닙니다"},
      {"damaged PDF", "printf '%%PDF-1.4 broken' > \"$out/source.pdf\"",
       "변환 결과를 열 수 없습니다: 보호 문서를 열 수 없습니다: "},
      {"cannot start", "", "변환기 실행 실패: No such file or directory", "/nonexistent/sh"},
      {"hangs", "cp '" + good.string() + "' \"$out/source.pdf\"; sleep 30",
       "원본 앱 변환이 2초 안에 끝나지 않아 중단했습니다", "/bin/sh", 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed so that the arguments checked below cannot be those of the row before.
    fs::remove(root_ / "args.txt");
    const auto options = with_stand_in(c.action, c.shebang, c.timeout);
    const auto started = std::chrono::steady_clock::now();
    auto r = convert_to_pdf("xlsx", as_bytes("sheet bytes"), options);
    if (c.timeout < 60s) {  // the hanging converter is stopped, not waited for
      // The limit of 2 s and 8 s of slack make 10 s, well below the 30 s that the script sleeps.
      EXPECT_LT(std::chrono::steady_clock::now() - started, c.timeout + 8s);
    }
    if (c.detail.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->fidelity, RenderFidelity::NativeApp);
      EXPECT_EQ(fidelity_text(r->fidelity), "native-app");
      EXPECT_EQ(as_text(r->pdf), read_text(good));
      EXPECT_TRUE(r->lines.empty());
      EXPECT_FALSE(r->notice_code);
    } else {
      ASSERT_FALSE(r.ok());
      const std::string expected = final_error("LibreOffice Calc", c.detail);
      if (c.name == "damaged PDF") {  // the engine's own reason follows
        // Cuts the second half and the closing bracket off the expected text, then tests that the
        // error starts with what is left; rfind from position 0 can match nowhere else.
        EXPECT_EQ(r.error().rfind(expected.substr(0, expected.size() - kFinalAfter.size() - 1), 0),
                  0u)
            << r.error();
      } else {
        EXPECT_EQ(r.error(), expected);
      }
    }
    EXPECT_TRUE(leftover_folders().empty()) << "conversion folder left behind";
    // A script whose interpreter is missing never ran and so recorded nothing to check.
    if (c.shebang != "/bin/sh") continue;

    // The converter was given a private copy in a folder only this user can enter.
    std::vector<std::string> args;
    std::istringstream in(read_text(root_ / "args.txt"));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 8u);
    // The argument after --outdir, which stands at index 5.
    const std::string folder = args[6];
    EXPECT_EQ(fs::path(folder).parent_path(), temp_);
    // Named for this run: its process id and start time, then 16 random hexadecimal digits.
    const std::string name = fs::path(folder).filename();
    const std::string run = "vantrope-convert-" + std::to_string(::getpid()) + "-" +
                            std::to_string(start_time(::getpid())) + "-";
    ASSERT_EQ(name.size(), run.size() + 16);
    EXPECT_EQ(name.substr(0, run.size()), run);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", run.size()), std::string::npos);
    // The profile lies inside the conversion folder, so it is removed along with it and is not the
    // one that the user's own LibreOffice works with.
    const std::vector<std::string> expected = {
        "--headless",
        "--norestore",
        "-env:UserInstallation=file://" + folder + "/profile",
        "--convert-to",
        "pdf",
        "--outdir",
        folder,
        folder + "/source.xlsx"};
    EXPECT_EQ(args, expected);
    EXPECT_EQ(read_text(root_ / "mode.txt"), "700\n");
  }
}

// A failing converter is no error for a docx: its text is composed just as if no converter had
// been found.
TEST_F(ConversionTest, DocxFallsBackToTextWhenTheConverterFails) {
  auto r = convert_to_pdf("docx", docx({"남은 글"}), with_stand_in("exit 1"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->fidelity, RenderFidelity::TextOnly);
  ASSERT_EQ(r->lines.size(), 1u);
  EXPECT_EQ(r->lines[0].text, "남은 글");
}

TEST_F(ConversionTest, HungConverterIsKilledWithItsChildren) {
  const fs::path pid_file = root_ / "child.pid";
  // The shell starts a child in the background, records its id and waits. Killing the shell alone
  // would leave that child running, which is what this test is after.
  auto options =
      with_stand_in("sleep 60 & echo $! > '" + pid_file.string() + "'; wait", "/bin/sh", 2s);
  auto r = convert_to_pdf("xlsx", as_bytes("x"), options);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("2초 안에 끝나지 않아 중단했습니다"), std::string::npos);
  const pid_t child = std::stoi(read_text(pid_file));
  // Gone, or a zombie waiting for whoever adopted it.
  bool gone = false;
  // Polls for up to 5 s, 50 times 100 ms. The child would sleep for 60 s, so its absence by then
  // means that it was killed.
  for (int i = 0; i < 50 && !gone; ++i) {
    const std::string stat = read_text("/proc/" + std::to_string(child) + "/stat");
    // Signal 0 delivers nothing and merely asks whether the process exists. A zombie still does,
    // so its state after the name in brackets is looked at too.
    gone = kill(child, 0) != 0 || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}

// Real LibreOffice, each run with its own profile inside its own conversion folder.
class LibreOfficeTest : public ConversionTest {
 protected:
  ConversionOptions real() const {
    ConversionOptions o;
    o.temp_dir = temp_;
    return o;
  }
};

TEST_F(LibreOfficeTest, ConvertsDocx) {
  auto r = convert_to_pdf(
      "docx", docx({"Vantrope conversion check", "한국어 문단도 들어 있습니다"}), real());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->fidelity, RenderFidelity::NativeApp);
  EXPECT_TRUE(r->lines.empty());
  EXPECT_FALSE(r->notice_code);
  // Reading the text back shows that the words arrived as text, Korean included, and not just that
  // some PDF came out.
  const std::string text = pdftotext(r->pdf);
  EXPECT_NE(text.find("Vantrope conversion check"), std::string::npos) << text;
  EXPECT_NE(text.find("한국어 문단도 들어 있습니다"), std::string::npos) << text;
  EXPECT_TRUE(leftover_folders().empty());
}

TEST_F(LibreOfficeTest, ConvertsCsv) {
  auto r = convert_to_pdf("csv", as_bytes("name,amount\nAlice,4242\nBob,17\n"), real());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->fidelity, RenderFidelity::NativeApp);
  const std::string text = pdftotext(r->pdf);
  // Looked for one by one, because the spreadsheet layout decides what stands between the cells.
  for (const char* cell : {"name", "amount", "Alice", "4242", "Bob"}) {
    EXPECT_NE(text.find(cell), std::string::npos) << cell << "\n" << text;
  }
  EXPECT_TRUE(leftover_folders().empty());
}

TEST(SplitLines, DocxAndCsv) {
  struct Case {
    std::string text;
    std::vector<std::string> docx;
    std::vector<std::string> csv;
  };
  // Both split at line feeds, but docx keeps an empty piece after a final one and csv does not:
  // "a\nb\n" gives 3 lines against 2. Csv also drops a "\r" right before a line feed and widens
  // tabs to four spaces; a "\r" elsewhere stays in both.
  const std::vector<Case> cases = {
      {"", {""}, {}},
      {"\n", {"", ""}, {""}},
      {"a\nb\n", {"a", "b", ""}, {"a", "b"}},
      {"a\r\nb\rc\r\n\r\n", {"a\r", "b\rc\r", "\r", ""}, {"a", "b\rc", ""}},
      {"x\ty\t", {"x\ty\t"}, {"x    y    "}},
      {"end\r", {"end\r"}, {"end\r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_docx_text_lines(c.text), c.docx) << c.text;
    EXPECT_EQ(split_csv_lines(c.text), c.csv) << c.text;
  }
}

TEST(CleanupConversionFolders, RemovesOnlyPrefixedEntriesOlderThanTheTimeOut) {
  const TempDir temp("vx-cleanup-test");
  const fs::path& dir = temp.path();
  EXPECT_EQ(cleanup_conversion_folders(dir), 0u);

  // The young age stays 30 s under the limit, so a slow run of this test does not push those
  // entries over it.
  const auto old = kLeftoverFolderAge + 5s;
  const auto young = kLeftoverFolderAge - 30s;
  struct Entry {
    std::string name;
    bool folder;
    std::chrono::seconds age;
    bool removed;
  };
  // These names carry no process id and start time, so age alone decides once the prefix matches.
  // A plain file with the prefix is treated like a folder.
  const std::vector<Entry> entries = {
      {"vantrope-convert-0123456789abcdef", true, old, true},
      {"vantrope-convert-", true, old, true},  // 17 bytes: the prefix alone is enough
      {"vantrope-convert", true, old, false},  // 16 bytes
      {"vantrope-convert-stray.pdf", false, old, true},
      {"xvantrope-convert-0123456789abcdef", true, old, false},
      {"other", true, old, false},
      // Still within a conversion's time-out: another instance may be converting in it.
      {"vantrope-convert-fedcba9876543210", true, young, false},
      {"vantrope-convert-0000000000000000", true, 0s, false},
      {"vantrope-convert-1111111111111111", true, -3600s, false},  // clock set back
  };
  for (const auto& e : entries) {
    if (e.folder) {
      // Something inside the folder makes sure that it is removed with its contents; removing an
      // empty folder would prove less.
      fs::create_directories(dir / e.name / "profile");
      write_bytes(dir / e.name / "render.pdf", "%PDF");
    } else {
      write_bytes(dir / e.name, "x");
    }
    // Set last, because creating entries in a folder updates its time. The negative age puts the
    // time an hour into the future.
    fs::last_write_time(dir / e.name, fs::file_time_type::clock::now() - e.age);
  }
  // The three are the one with hexadecimal digits, the bare prefix and the stray PDF.
  EXPECT_EQ(cleanup_conversion_folders(dir), 3u);
  for (const auto& e : entries) EXPECT_EQ(!fs::exists(dir / e.name), e.removed) << e.name;
  EXPECT_EQ(cleanup_conversion_folders(dir), 0u);
  // A folder that does not exist counts as having nothing to remove and is no error.
  EXPECT_EQ(cleanup_conversion_folders(dir / "missing"), 0u);
}

// A conversion folder names its run, "<pid>-<start time>-<random>" after the prefix: a start
// removes those of runs that have ended however young, and keeps those of runs alive however
// old; those named without their run keep the age rule in the temporary folder and go whatever
// their age from a data folder that no other run holds.
TEST(CleanupConversionFolders, RunsThatHaveEndedGoWhateverTheirAge) {
  // A run that has ended: a process started and reaped.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // _exit ends the child at once, without running the exit handlers and output flushes it
  // inherited from the test program.
  if (gone == 0) ::_exit(0);
  // Has to come before waitpid: an ended child keeps its entry in /proc until it is reaped, and
  // loses it then.
  const unsigned long long gone_start = start_time(gone);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string self = std::to_string(::getpid());
  const std::string self_start = std::to_string(start_time(::getpid()));
  const auto old = kLeftoverFolderAge + 3600s;
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool removed_from_temp;
    bool removed_from_data;
  };
  // The two flags differ only where no run can be read from the name. The last entry has an id and
  // a start time but no random part, so it too is judged as nameless: kept in the temporary folder
  // while young, removed from the data folder.
  const std::vector<Entry> entries = {
      {self + "-" + self_start + "-0123456789abcdef", old, false, false},  // this run
      {self + "-" + self_start + "-fedcba9876543210", 0s, false, false},
      // This process's id with another start time: an earlier process that had the id.
      {self + "-" + std::to_string(std::stoull(self_start) + 1) + "-0123456789abcdef", 0s, true,
       true},
      {std::to_string(gone) + "-" + std::to_string(gone_start) + "-0123456789abcdef", 0s, true,
       true},
      {std::to_string(gone) + "-" + std::to_string(gone_start) + "-fedcba9876543210", old, true,
       true},
      // Named without a run, as an earlier version named them.
      {"0123456789abcdef", 0s, false, true},
      {"fedcba9876543210", old, true, true},
      {self + "-" + self_start, 0s, false, true},
  };
  for (const bool data_folder : {false, true}) {
    SCOPED_TRACE(data_folder ? "data folder" : "temporary folder");
    const TempDir temp("vx-cleanup-test");
    // The data folder keeps its conversions in a subfolder. cleanup_conversion_leftovers is given
    // the parent and cleanup_conversion_folders the very folder to search.
    const fs::path dir = data_folder ? temp / std::string(kConversionsFolder) : temp.path();
    for (const auto& e : entries) {
      const fs::path folder = dir / ("vantrope-convert-" + e.name);
      fs::create_directories(folder / "profile");
      write_bytes(folder / "source.docx", "document");
      fs::last_write_time(folder, fs::file_time_type::clock::now() - e.age);
    }
    // Comes to 4 for the temporary folder and 6 for the data folder.
    std::size_t expected = 0;
    for (const auto& e : entries)
      expected += data_folder ? e.removed_from_data : e.removed_from_temp;
    EXPECT_EQ(
        data_folder ? cleanup_conversion_leftovers(temp.path()) : cleanup_conversion_folders(dir),
        expected);
    for (const auto& e : entries) {
      EXPECT_EQ(!fs::exists(dir / ("vantrope-convert-" + e.name)),
                data_folder ? e.removed_from_data : e.removed_from_temp)
          << e.name;
    }
  }
}

// A second instance starting while this one converts leaves the conversion its folder.
TEST_F(ConversionTest, CleanupLeavesARunningConversionAlone) {
  const fs::path good = root_ / "good.pdf";
  write_bytes(good, as_text(*formats::build_sample_pdf()));
  const fs::path started = root_ / "started";
  const fs::path go = root_ / "go";
  // The script reports that it has started, then waits for the file go, so the test decides how
  // long the conversion is in progress.
  auto options =
      with_stand_in("touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                    "' ]; do sleep 0.02; done; cp '" + good.string() + "' \"$out/source.pdf\"");
  // Bounds the wait for go, so the script cannot run on for ever if the file is never written.
  options.timeout = 20s;
  // Written by the conversion thread and read here only after the join, so it needs no lock.
  Result<PdfRendition, std::string> result = err(std::string("not run"));
  std::thread conversion([&] { result = convert_to_pdf("xlsx", as_bytes("x"), options); });
  const auto before = std::chrono::steady_clock::now();
  while (!fs::exists(started) && std::chrono::steady_clock::now() - before < 10s)
    std::this_thread::sleep_for(10ms);
  // Shows that there is a folder to spare; without one, a clean-up that removes 0 would prove
  // nothing.
  EXPECT_EQ(leftover_folders().size(), 1u);
  EXPECT_EQ(cleanup_conversion_folders(temp_), 0u);
  // Its run is alive: however old the folder looks, it stays.
  for (const auto& name : leftover_folders())
    fs::last_write_time(temp_ / name,
                        fs::file_time_type::clock::now() - kLeftoverFolderAge - 3600s);
  EXPECT_EQ(cleanup_conversion_folders(temp_), 0u);
  EXPECT_EQ(leftover_folders().size(), 1u);
  // Releases the script, which then copies the PDF into a folder that must still be there.
  write_bytes(go, "");
  conversion.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->fidelity, RenderFidelity::NativeApp);
  EXPECT_TRUE(leftover_folders().empty());
}

// The program's end during a conversion: the converter is killed at once, the conversion removes
// its folder (the copy of the document) before the end returns, and no conversion starts after
// it. The end is for good, so it runs in a process of its own.
TEST_F(ConversionTest, TheProgramsEndKillsTheConverterAndRemovesItsFolder) {
  const fs::path pid_file = root_ / "converter.pid";
  const fs::path report = root_ / "report.txt";
  // exec replaces the shell by sleep under the same process id, so the recorded id is that of the
  // process that has to be killed.
  const auto options = with_stand_in("echo $$ > '" + pid_file.string() + "'; exec sleep 60");
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  // The child makes no gtest checks, as their results would be lost with it. It writes a report,
  // which the parent reads and judges.
  if (program == 0) {
    std::string result = "not ended";
    std::thread conversion([&] {
      auto r = convert_to_pdf("xlsx", as_bytes("sheet"), options);
      result = r.ok() ? "converted" : r.error();
    });
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Waits until the converter has written its id, so that the end really falls into a running
    // conversion.
    while (read_text(pid_file).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    const auto ending = std::chrono::steady_clock::now();
    end_conversions(nullptr);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - ending);
    // What the end left: the folders, how long it took, and what a later conversion answers.
    std::string folders;
    // Listed before the conversion thread is joined, so a folder that was removed only after the
    // end returned would still show up here.
    for (const auto& e : fs::directory_iterator(temp_)) folders += e.path().filename().string();
    auto after = convert_to_pdf("xlsx", as_bytes("sheet"), options);
    write_bytes(report, "folders=" + folders + "\ntook=" + std::to_string(took.count()) +
                            "\nafter=" + (after.ok() ? "converted" : after.error()) + "\n");
    conversion.join();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  // Fails if the child was ended by a signal, as a crash would do, before its report is relied on.
  ASSERT_TRUE(WIFEXITED(status));
  const std::string text = read_text(report);
  // An empty file would mean that the converter never started, and the checks below could then
  // pass without showing anything.
  ASSERT_FALSE(read_text(pid_file).empty());
  EXPECT_NE(text.find("folders=\n"), std::string::npos) << text;
  // The 5 skips the letters of "took=". Less than 5 s against a sleep of 60 s shows that the end
  // did not wait for the converter.
  EXPECT_LT(std::stod(text.substr(text.find("took=") + 5)), 5.0) << text;
  EXPECT_EQ(text.find("after=converted"), std::string::npos) << text;
  EXPECT_TRUE(leftover_folders().empty());
  // The converter was killed, not left to its time-out.
  const pid_t converter = std::stoi(read_text(pid_file));
  EXPECT_TRUE(::kill(converter, 0) != 0 ||
              read_text("/proc/" + std::to_string(converter) + "/stat").find(") Z ") !=
                  std::string::npos);
}

}  // namespace
}  // namespace vantrope::desktop
