#include "conversion/office_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conversion/conversion.hpp"
#include "office_processes.hpp"
#include "vantrope/doc-formats/docx_cover.hpp"
#include "vantrope/doc-formats/pdf_cover.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/tools.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::group_gone_within;
using testing::office_process;
using testing::process_gone_within;
using vantrope::testing::pdftotext;
using vantrope::testing::read_text;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

Bytes docx(const std::vector<std::string>& paragraphs) {
  auto d = formats::write_minimal_docx(formats::paragraphs_to_document_xml(paragraphs));
  return d.ok() ? d.value() : Bytes{};
}

// The same with a word-count field before the paragraphs.
Bytes docx_with_word_count(const std::vector<std::string>& paragraphs) {
  std::string xml = formats::paragraphs_to_document_xml(paragraphs);
  xml.insert(xml.find("<w:p>"),
             "<w:p><w:r><w:t xml:space=\"preserve\">Words: </w:t></w:r>"
             "<w:fldSimple w:instr=\" NUMWORDS \"><w:r><w:t>7</w:t></w:r></w:fldSimple></w:p>");
  auto d = formats::write_minimal_docx(xml);
  return d.ok() ? d.value() : Bytes{};
}

// A PDF without what differs from one run to the next: its creation time and its identifiers.
std::string without_run_marks(std::string_view pdf) {
  static const std::regex marks(R"(/CreationDate\([^)]*\)|/ID \[[^\]]*\]|/DocChecksum /[0-9A-F]+)");
  return std::regex_replace(std::string(pdf), marks, "");
}

// Whether LibreOffice keeps temporary files in `folder`: it names them "lu" and more.
bool holds_office_temp_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("lu")) return true;
  }
  return false;
}

// The name of the pipe on which the LibreOffice of process `office` accepts connections.
std::string soffice_pipe_name(pid_t office) {
  // Its arguments, NUL-separated, hold "--accept=pipe,name=<name>;urp;...".
  const std::string cmdline = read_text("/proc/" + std::to_string(office) + "/cmdline");
  const std::string mark = "--accept=pipe,name=";
  const auto at = cmdline.find(mark);
  if (at == std::string::npos) return {};
  const auto start = at + mark.size();
  return cmdline.substr(start, cmdline.find(';', start) - start);
}

// Connects to a running LibreOffice over its pipe, listens to its document events and says
// "connected"; then, when a document whose URL ends with argv[2] is loaded, writes how
// LibreOffice says it loaded it to argv[3]. LibreOffice waits for the listener meanwhile, so the
// document is still open when it is looked at.
constexpr std::string_view kLoadWatcher = R"(
import json, sys, threading, uno, unohelper
from com.sun.star.document import XDocumentEventListener
pipe, ending, out = sys.argv[1:4]
done = threading.Event()
class Watch(unohelper.Base, XDocumentEventListener):
    def documentEventOccured(self, event):
        doc = event.Source
        if done.is_set() or not hasattr(doc, "getURL") or not doc.getURL().endswith(ending):
            return
        names = ("MacroExecutionMode", "UpdateDocMode", "Hidden", "ReadOnly")
        with open(out, "w") as f:
            f.write(json.dumps({a.Name: a.Value for a in doc.getArgs() if a.Name in names}))
        done.set()
    def disposing(self, source):
        pass
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
events = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.GlobalEventBroadcaster", ctx)
events.addDocumentEventListener(Watch())
print("connected", flush=True)
done.wait(120)
)";

// Connects to a running LibreOffice over its pipe (argv[1]) and writes two documents: argv[3],
// whose text is "STORED-TEXT", and argv[2], a document with a section linked to argv[3], which
// holds that text as it stood. argv[3] then says "CHANGED-TEXT": what a link update brings in.
// Says "updated when allowed" once argv[2], loaded as the conversion loads it but with quiet
// link updates, shows the changed text.
constexpr std::string_view kLinkedDocumentBuilder = R"(
import sys, uno
from com.sun.star.beans import PropertyValue
pipe, host, linked = sys.argv[1:4]
def prop(name, value):
    p = PropertyValue(); p.Name = name; p.Value = value; return p
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
def writer(text, path, section_link=None):
    doc = desktop.loadComponentFromURL("private:factory/swriter", "_blank", 0, (prop("Hidden", True),))
    doc.Text.setString(text)
    if section_link:
        section = doc.createInstance("com.sun.star.text.TextSection")
        link = uno.createUnoStruct("com.sun.star.text.SectionFileLink")
        link.FileURL = uno.systemPathToFileUrl(section_link)
        section.FileLink = link
        end = doc.Text.createTextCursor()
        end.gotoEnd(False)
        doc.Text.insertTextContent(end, section, False)
    doc.storeToURL(uno.systemPathToFileUrl(path), (prop("FilterName", "writer8"),))
    doc.close(True)
writer("STORED-TEXT", linked)
writer("Host document ", host, linked)
writer("CHANGED-TEXT", linked)
doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(host), "_blank", 0,
    (prop("Hidden", True), prop("ReadOnly", True), prop("UpdateDocMode", uno.Any("short", 1))))
updated = "CHANGED-TEXT" in doc.Text.getString()
doc.close(True)
print("updated when allowed" if updated else "not updated", flush=True)
)";

class OfficeInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);
    fs::create_directories(temp_);
    fs::create_directories(bin_);
  }

  ConversionOptions options(OfficeInstance& office) const {
    ConversionOptions o;
    o.temp_dir = temp_;
    o.office = &office;
    return o;
  }

  // A stand-in `soffice` that records each call's arguments (one call a line) and runs
  // `serve` when asked to accept connections and `convert` when asked to convert.
  ConversionOptions with_stand_in(OfficeInstance& office, const std::string& serve,
                                  const std::string& convert, std::chrono::seconds timeout = 60s) {
    const fs::path script = bin_ / "soffice";
    write_bytes(script, "#!/bin/sh\necho \"$*\" >> '" + calls_.string() +
                            "'\n"
                            "case \"$*\" in *--accept=*) " +
                            serve + " ;; *) " + convert + " ;; esac\n");
    fs::permissions(script, fs::perms::owner_all);
    ConversionOptions o = options(office);
    o.search_path = bin_.string();
    o.timeout = timeout;
    return o;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(calls_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir root_{"vx-office-test"};
  fs::path temp_ = root_.path() / "임시 폴더";  // paths reach LibreOffice as URLs
  fs::path bin_ = root_.path() / "bin";
  fs::path calls_ = root_.path() / "calls.txt";
};

// Where no warm instance can be had, the document is converted cold, and nothing is lost.
TEST_F(OfficeInstanceTest, WithoutAWarmInstanceTheConversionRunsCold) {
  const fs::path good = root_.path() / "good.pdf";
  write_bytes(good, as_text(*formats::build_sample_pdf()));
  const std::string cold = "cp '" + good.string() + "' \"$7/source.pdf\"";  // $7: --outdir
  struct Case {
    std::string name;
    fs::path python;
    std::string serve;  // what the stand-in does when the worker starts it
  };
  const std::vector<Case> cases = {
      {"LibreOffice exits at once", "/usr/bin/python3", "exit 1"},
      {"no Python", root_.path() / "missing-python", "sleep 30"},
      {"the worker ends before it is ready", "/bin/false", "sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls_);
    OfficeInstance office(root_.path() / "office", c.python);
    auto r = convert_to_pdf("xlsx", as_bytes("sheet"), with_stand_in(office, c.serve, cold));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->fidelity, RenderFidelity::NativeApp);
    EXPECT_EQ(as_text(r->pdf), read_text(good));
    ASSERT_FALSE(calls().empty());
    EXPECT_NE(calls().back().find("--convert-to pdf"), std::string::npos) << calls().back();
    EXPECT_FALSE(office.process_group());
    EXPECT_TRUE(fs::is_empty(temp_));
  }
}

// A LibreOffice that never answers is killed at the time-out, with the time-out's failure. The
// worker that started it had none of the program's open files beyond its standard streams.
TEST_F(OfficeInstanceTest, StartOverTheTimeOutIsKilled) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // inheritable, as a library's socket may be
  struct stat st {};
  ASSERT_EQ(::fstat(leak[1], &st), 0);
  const fs::path pid_file = root_.path() / "office.pid";
  const fs::path fds_file = root_.path() / "worker-fds.txt";
  OfficeInstance office(root_.path() / "office");
  const auto o = with_stand_in(office,
                               "ls -l /proc/$PPID/fd > '" + fds_file.string() + "'; echo $$ > '" +
                                   pid_file.string() + "'; exec sleep 60",
                               "exit 1", 2s);
  auto r = convert_to_pdf("xlsx", as_bytes("sheet"), o);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(변환 시도 실패: 원본 앱 변환이 2초 안에 끝나지 않아 중단했습니다)"),
            std::string::npos)
      << r.error();
  EXPECT_FALSE(office.process_group());
  EXPECT_TRUE(process_gone_within(std::stoi(read_text(pid_file)), 10s));
  EXPECT_EQ(calls().size(), 1u) << "no cold attempt after a time-out";
  const std::string fds = read_text(fds_file);
  EXPECT_NE(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("pipe:[" + std::to_string(st.st_ino) + "]"), std::string::npos) << fds;
  ::close(leak[0]);
  ::close(leak[1]);
}

// A program killed outright cannot end its instance: the worker, orphaned, kills its group.
TEST_F(OfficeInstanceTest, AnInstanceDoesNotOutliveAProgramKilledOutright) {
  const fs::path pid_file = root_.path() / "office.pid";
  OfficeInstance office(root_.path() / "office");
  const auto o =
      with_stand_in(office, "echo $$ > '" + pid_file.string() + "'; exec sleep 60", "exit 1", 60s);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    (void)convert_to_pdf("xlsx", as_bytes("sheet"), o);
    ::_exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (read_text(pid_file).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  const std::string stand_in = read_text(pid_file);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_FALSE(stand_in.empty());
  EXPECT_TRUE(process_gone_within(std::stoi(stand_in), 10s));
}

// Real LibreOffice: one instance serves several conversions, gives the PDF that the cold
// converter gives, is killed when it overruns, is started anew after that and ends cleanly.
TEST_F(OfficeInstanceTest, RealLibreOfficeKeptWarm) {
  const fs::path folder = root_.path() / "office";
  OfficeInstance office(folder);
  const Bytes document = docx({"Vantrope warm conversion", "한국어 문단도 들어 있습니다"});

  auto first = convert_to_pdf("docx", document, options(office));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->fidelity, RenderFidelity::NativeApp);
  const auto group = office.process_group();
  ASSERT_TRUE(group);
  const auto lo = office_process(*group);
  ASSERT_TRUE(lo) << "no soffice.bin in the instance's group";
  // Its temporary files are in the instance's folder, not the system's.
  EXPECT_TRUE(holds_office_temp_files(office.temp_folder()));

  ConversionOptions cold;
  cold.temp_dir = temp_;
  auto reference = convert_to_pdf("docx", document, cold);
  ASSERT_TRUE(reference.ok()) << reference.error();
  EXPECT_EQ(without_run_marks(as_text(first->pdf)), without_run_marks(as_text(reference->pdf)));

  // The same instance converts a spreadsheet with the spreadsheet filter.
  auto sheet = convert_to_pdf("csv", as_bytes("name,amount\nAlice,4242\n"), options(office));
  ASSERT_TRUE(sheet.ok()) << sheet.error();
  EXPECT_EQ(sheet->fidelity, RenderFidelity::NativeApp);
  EXPECT_NE(pdftotext(sheet->pdf).find("4242"), std::string::npos);
  EXPECT_EQ(office.process_group(), group);
  EXPECT_EQ(office_process(*group), lo);

  // Over the time-out: the instance is killed and the time-out's failure answered.
  auto hurried = options(office);
  hurried.timeout = 1ms;
  auto late = convert_to_pdf("xlsx", as_bytes("a,b\n"), hurried);
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().find("0초 안에 끝나지 않아 중단했습니다"), std::string::npos)
      << late.error();
  EXPECT_FALSE(office.process_group());
  EXPECT_TRUE(group_gone_within(*group, 10s));
  // Killed, it leaves no temporary file: they hold what it read of the documents.
  EXPECT_FALSE(fs::exists(office.temp_folder()));

  // The next conversion starts a fresh instance, which first removes what an instance that could
  // not be cleaned up after left there. Ended, nothing of it is left running, LibreOffice has let
  // go of its profile and its temporary files are gone.
  const fs::path leftover = office.temp_folder() / "lu12345abcde.tmp";
  fs::create_directories(leftover);
  write_bytes(leftover / "document", as_text(document));
  auto last = convert_to_pdf("docx", document, options(office));
  ASSERT_TRUE(last.ok()) << last.error();
  const auto final_group = office.process_group();
  ASSERT_TRUE(final_group);
  EXPECT_NE(final_group, group);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(holds_office_temp_files(office.temp_folder()));
  office.end();
  EXPECT_FALSE(office.process_group());
  EXPECT_TRUE(group_gone_within(*final_group, 10s));
  EXPECT_FALSE(fs::exists(folder / "profile" / ".lock"));
  EXPECT_FALSE(fs::exists(office.temp_folder()));
  EXPECT_TRUE(fs::is_empty(temp_));
}

// What the instance's folder holds is the user's alone: what LibreOffice makes there while it
// runs, and what an earlier version left open to others.
TEST_F(OfficeInstanceTest, TheInstancesFolderIsTheUsersAlone) {
  const fs::path folder = root_.path() / "office";
  const fs::path user = folder / "profile" / "user";
  fs::create_directories(user);
  write_bytes(user / "earlier.xcu", "<?xml version=\"1.0\"?>");
  for (const fs::path& p : {folder, folder / "profile", user}) ::chmod(p.c_str(), 0755);
  ::chmod((user / "earlier.xcu").c_str(), 0644);
  OfficeInstance office(folder);
  ASSERT_TRUE(convert_to_pdf("docx", docx({"Vantrope private profile"}), options(office)).ok());
  ASSERT_TRUE(fs::exists(folder / "profile" / ".lock"));
  std::vector<std::string> open_to_others;
  const auto look = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0)
      open_to_others.push_back(fs::relative(p, folder).string());
  };
  look(folder);
  for (const auto& e : fs::recursive_directory_iterator(folder)) look(e.path());
  EXPECT_TRUE(open_to_others.empty()) << ::testing::PrintToString(open_to_others);
}

// LibreOffice fills a word-count field from statistics that `soffice --convert-to` leaves at 0.
// A warm instance must not count words in idle time, as an editing session does: on a document
// this long the count would be done before the export reaches the field.
TEST_F(OfficeInstanceTest, AWordCountFieldComesOutAsInAColdConversion) {
  std::vector<std::string> paragraphs;
  for (int i = 0; i < 5000; ++i)
    paragraphs.push_back("Paragraph " + std::to_string(i + 1) + ": the portal as agreed.");
  const Bytes document = docx_with_word_count(paragraphs);
  OfficeInstance office(root_.path() / "office");
  auto warm = convert_to_pdf("docx", document, options(office));
  ASSERT_TRUE(warm.ok()) << warm.error();
  ConversionOptions cold;
  cold.temp_dir = temp_;
  auto reference = convert_to_pdf("docx", document, cold);
  ASSERT_TRUE(reference.ok()) << reference.error();
  const auto first_line = [](ByteView pdf) {
    const std::string text = pdftotext(pdf);
    return text.substr(0, text.find('\n'));
  };
  EXPECT_TRUE(without_run_marks(as_text(warm->pdf)) == without_run_marks(as_text(reference->pdf)))
      << "warm: " << first_line(warm->pdf) << "; cold: " << first_line(reference->pdf);
}

// Real LibreOffice, looked at over its own pipe while it converts a document with a link to
// another file that has changed since: the document is loaded hidden, read-only, with macros
// never run and links never updated, and the rendition shows what the document holds, not what
// the link would bring. The same document loaded with updates allowed does bring it in.
TEST_F(OfficeInstanceTest, DocumentsAreLoadedWithoutMacrosOrLinkUpdates) {
  OfficeInstance office(root_.path() / "office");
  ASSERT_TRUE(convert_to_pdf("docx", docx({"start"}), options(office)).ok());
  const auto until = std::chrono::steady_clock::now() + 120s;
  const auto group = office.process_group();
  ASSERT_TRUE(group) << "the instance did not start";
  const auto lo = office_process(*group);
  ASSERT_TRUE(lo);
  const std::string pipe = soffice_pipe_name(*lo);
  ASSERT_FALSE(pipe.empty());

  const fs::path host = root_.path() / "host.odt";
  DetachedOptions build;
  build.first_line_within = 120s;
  auto built = start_detached({"/usr/bin/python3", "-c", std::string(kLinkedDocumentBuilder), pipe,
                               host.string(), (root_.path() / "linked.odt").string()},
                              build);
  ASSERT_TRUE(built.ok()) << built.error();
  ASSERT_EQ(built->first_line, "updated when allowed");

  const fs::path seen = root_.path() / "load-options.json";
  DetachedOptions watch;
  watch.first_line_within = 60s;
  auto watcher = start_detached(
      {"/usr/bin/python3", "-c", std::string(kLoadWatcher), pipe, "/host.odt", seen.string()},
      watch);
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ASSERT_EQ(watcher->first_line, "connected");

  const fs::path target = root_.path() / "host.pdf";
  const auto soffice = find_program("soffice");
  ASSERT_TRUE(soffice);
  const OfficeOutcome converted = office.convert(*soffice, host, target, 120s);
  ASSERT_EQ(converted.kind, OfficeOutcome::Kind::Converted) << converted.detail;
  const std::string text = pdftotext(as_bytes(read_text(target)));
  EXPECT_NE(text.find("STORED-TEXT"), std::string::npos) << text;
  EXPECT_EQ(text.find("CHANGED-TEXT"), std::string::npos) << text;
  while (read_text(seen).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  const auto args = nlohmann::json::parse(read_text(seen), nullptr, false);
  // com.sun.star.document.MacroExecMode.NEVER_EXECUTE and UpdateDocMode.NO_UPDATE are both 0.
  EXPECT_EQ(
      args,
      nlohmann::json(
          {{"Hidden", true}, {"MacroExecutionMode", 0}, {"ReadOnly", true}, {"UpdateDocMode", 0}}))
      << read_text(seen);
}

// Real LibreOffice under a program killed outright: the orphaned worker kills LibreOffice and
// removes its temporary files before it goes.
TEST_F(OfficeInstanceTest, TemporaryFilesDoNotOutliveAProgramKilledOutright) {
  const fs::path folder = root_.path() / "office";
  const fs::path group_file = root_.path() / "group.txt";
  const Bytes document = docx({"Vantrope kept conversion"});
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    OfficeInstance office(folder);
    auto r = convert_to_pdf("docx", document, options(office));
    const auto group = office.process_group();
    write_bytes(group_file, r.ok() && group ? std::to_string(*group) : "failed");
    while (true) ::pause();
  }
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (read_text(group_file).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  const std::string group = read_text(group_file);
  const bool started = !group.empty() && group != "failed";
  const bool held_files = holds_office_temp_files(folder / "tmp");
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_TRUE(started) << group;
  EXPECT_TRUE(held_files);
  EXPECT_TRUE(group_gone_within(std::stoi(group), 30s));
  const auto removed_by = std::chrono::steady_clock::now() + 30s;
  while (fs::exists(folder / "tmp") && std::chrono::steady_clock::now() < removed_by)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(folder / "tmp"));
}

}  // namespace
}  // namespace vantrope::desktop
