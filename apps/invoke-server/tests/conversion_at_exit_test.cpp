// The test server ended in the middle of an Office seal, through the real LibreOffice, as the
// program is: in embedded mode on a fresh data folder it seals a long DOCX and is ended while
// LibreOffice holds the document's text, by SIGTERM (it ends its conversions first, as the
// program does) or by SIGKILL (it can end nothing: the kept LibreOffice's worker, or the group
// guard of a LibreOffice started for the one conversion, ends LibreOffice, and the next start
// removes the conversion's folder). It converts as the program does, with the LibreOffice it
// keeps; or with one of the conversion's own when another program holds the kept one's profile.
// No LibreOffice runs on after the end, and after the next start no copy of the document is left
// in the data folder or the temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "invoke_server.hpp"
#include "vantrope/testing/eventually.hpp"
#include "vantrope/testing/office_seal_leftovers.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using vantrope::testing::entries_named;
using vantrope::testing::eventually;
using vantrope::testing::holds_report;
using vantrope::testing::long_report;
using vantrope::testing::processes_naming;
using vantrope::testing::read_text;
using vantrope::testing::write_bytes;

struct EndCase {
  const char* name;
  int signal;
  // False: another program holds the kept LibreOffice's profile, so the seal converts with a
  // LibreOffice of its own.
  bool kept_office;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class ConversionAtExit : public ::testing::TestWithParam<EndCase> {
 protected:
  void SetUp() override {
    if (!find_program("soffice")) GTEST_SKIP() << "LibreOffice is not installed";
    fs::create_directories(data_);
    fs::create_directories(temp_);
    write_bytes(data_ / "config.json", R"({"server_mode": "embedded"})");
  }
  void TearDown() override {
    if (profile_lock_ >= 0) ::close(profile_lock_);
  }

  // The kept LibreOffice's lock, as a program that runs it holds it.
  void hold_the_kept_profile() {
    fs::create_directories(data_ / "office");
    profile_lock_ =
        ::open((data_ / "office/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(profile_lock_, 0);
    ASSERT_EQ(::flock(profile_lock_, LOCK_EX | LOCK_NB), 0);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"TMPDIR", temp_.string()}};
  }

  // No copy of the document: no conversion folder, no copy of the source, no temporary file
  // of LibreOffice's, in the data folder or the temporary folder.
  void expect_no_copy_left() {
    for (const fs::path& folder : {data_, temp_}) {
      SCOPED_TRACE(folder.string());
      EXPECT_TRUE(entries_named(folder, "vantrope-convert-").empty());
      EXPECT_TRUE(entries_named(folder, "source.").empty());
      EXPECT_FALSE(holds_report(folder));
    }
    EXPECT_FALSE(fs::exists(data_ / "office/tmp"));
    EXPECT_TRUE(entries_named(temp_, "lu").empty());
  }

  vantrope::testing::TempDir home_{"vx-invoke-conversion"};
  fs::path data_ = home_ / "data/Vantrope";
  fs::path temp_ = home_ / "tmp";
  int profile_lock_ = -1;
};

TEST_P(ConversionAtExit, NoCopyOfTheDocumentOutlivesTheNextStart) {
  const EndCase& c = GetParam();
  if (!c.kept_office) hold_the_kept_profile();
  if (HasFatalFailure()) return;
  const fs::path report = home_ / "Report.docx";
  write_bytes(report, as_text(long_report()));
  {
    InvokeServer server(home_.path(), {}, env());
    server.wait_ready();
    std::thread seal([&] {
      try {
        (void)server.invoke("seal_document", {{"path", report.string()},
                                              {"selections", json::array()},
                                              {"policy", {{"human_view_allowed", true}}},
                                              {"label", "Report"},
                                              {"mode", "full"},
                                              {"share", nullptr}});
      } catch (const std::exception&) {
        // The end cuts the call off.
      }
    });
    // LibreOffice has read the document: its temporary files hold the text.
    const bool converting = eventually([&] { return holds_report(data_, "lu"); }, 240s);
    const bool ended = server.end(c.signal);
    seal.join();
    ASSERT_TRUE(converting) << read_text(home_ / "stderr.txt");
    ASSERT_TRUE(ended);
  }
  // Nothing of LibreOffice's runs on, and it wrote no rendition of the document after the end;
  // ended by SIGTERM, the program removed its copies itself.
  EXPECT_TRUE(eventually([&] { return processes_naming(data_.string()).empty(); }, 60s));
  EXPECT_TRUE(entries_named(data_, "source.pdf").empty());
  EXPECT_TRUE(entries_named(data_, "render.pdf").empty());
  if (c.signal == SIGTERM) expect_no_copy_left();
  // The kept LibreOffice's worker, which outlives a killed program by a moment, is gone too.
  EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / "office/tmp"); }, 30s));

  if (profile_lock_ >= 0) ::close(std::exchange(profile_lock_, -1));
  {
    InvokeServer next(home_.path(), {}, env());
    next.wait_ready();
    expect_no_copy_left();
  }
  EXPECT_TRUE(processes_naming(data_.string()).empty());
}

INSTANTIATE_TEST_SUITE_P(EndDuringAnOfficeSeal, ConversionAtExit,
                         ::testing::Values(EndCase{"KeptOfficeSigterm", SIGTERM, true},
                                           EndCase{"KeptOfficeSigkill", SIGKILL, true},
                                           EndCase{"OwnOfficeSigterm", SIGTERM, false},
                                           EndCase{"OwnOfficeSigkill", SIGKILL, false}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vantrope::desktop
