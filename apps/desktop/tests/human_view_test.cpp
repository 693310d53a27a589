// The human view end to end: documents sealed by the seal command against the real embedded
// policy server in this process and a real keyring, the real clipboard guard on a private Xvfb
// display, and in place of the default application this test program itself, which opens the
// copy, records what it read and holds the file until the test lets it go.
#include "viewer/human_view.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "broker/startup.hpp"
#include "integrity/local_integrity.hpp"
#include "platform/open_files.hpp"
#include "policy_fixture.hpp"
#include "registry/local_registry.hpp"
#include "sealed_documents.hpp"
#include "sealing/seal_document.hpp"
#include "sealing/selective_seal.hpp"
#include "sealing_desk.hpp"
#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/eventually.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/test_pdf.hpp"
#include "vantrope/testing/x_display.hpp"
#include "viewer/views_at_exit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kHoldArgument = "--vx-hold-copy";

// The stand-in application: opens the copy, writes what it read to <folder>/seen and its pid to
// <folder>/pid, and keeps the file open until <folder>/release appears.
int hold_copy(const fs::path& folder, const fs::path& copy) {
  // The descriptor stays open until the end of the function, because an open file is what the
  // viewer's clean-up has to wait for.
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::string content;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) content.append(buf, n);
  // Written under a temporary name and then renamed, so a test that polls for the final name never
  // reads half a file. The content goes out before the pid: once the pid file exists, what was
  // read is complete.
  vantrope::testing::write_bytes(folder / "seen.part", content);
  fs::rename(folder / "seen.part", folder / "seen");
  vantrope::testing::write_bytes(folder / "pid.part", std::to_string(::getpid()));
  fs::rename(folder / "pid.part", folder / "pid");
  // The wait is bounded: 6000 rounds of 20 ms are about 120 seconds, after which the holder ends
  // by itself even if no test released it.
  for (int i = 0; i < 6000 && !fs::exists(folder / "release"); ++i)
    std::this_thread::sleep_for(20ms);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the test set-up below, since the opened application is this same binary and
  // would otherwise run the tests again. The comparison is by content, as one side is a
  // string_view.
  if (argc == 4 && argv[1] == kHoldArgument) return hold_copy(argv[2], argv[3]);
  return vantrope::testing::main_with_secret_service(argc, argv);
}

namespace vantrope::desktop {
namespace {

using nlohmann::json;
using vantrope::testing::eventually;
using vantrope::testing::read_text;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

// Runs during static initialisation, before main and so before a test can load the PDF engine. The
// last argument 0 keeps a value that the environment already has.
const bool kUsesBuiltEngine = [] {
  setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);
  return true;
}();

const fs::path kGuard = VX_BINARY_DIR "/bin/vantrope-clipguard";

class HumanViewTest : public ::testing::Test, protected testing::SealingDesk {
 protected:
  HumanViewTest() : SealingDesk("vx-human-view") {}

  // One display serves the whole suite. A failure is only recorded here, with its reason in why_;
  // SetUp then decides for each test whether to skip or to fail.
  static void SetUpTestSuite() {
    std::string why;
    display_ = vantrope::testing::XvfbDisplay::start(why).release();
    if (display_ == nullptr) why_ = why;
  }
  static void TearDownTestSuite() { delete display_; }

  void SetUp() override {
    // Skips only where Xvfb is not installed. If it is installed but did not start, the assertion
    // below fails the test, so a broken display does not pass as a skip.
    if (display_ == nullptr && !vantrope::testing::XvfbDisplay::installed())
      GTEST_SKIP() << "no X display for the clipboard guard: " << why_;
    ASSERT_NE(display_, nullptr) << why_;
    // The viewer and PC names set here are the ones the watermark and the copy's file name are
    // compared with later, so they must change together.
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("USERNAME", "viewer01", 1);
    setenv("COMPUTERNAME", "OFFICE-PC-07", 1);
    fs::create_directories(holder_);
  }

  // Runs after failed tests too, so a holder does not outlive its test and keep the copy open.
  void TearDown() override { release(); }

  // The retry numbers allow about 60 seconds of clean-up attempts (600 times 100 ms), far longer
  // than the tests hold a copy. Tests about giving up or failing programs change the returned
  // value before building their viewer.
  HumanViewOptions options() const {
    HumanViewOptions o;
    o.programs.guard = kGuard;
    // The link is resolved here, in the test process, because /proc/self/exe names whichever
    // process reads it. The copy's path is not in this list; hold_copy receives it as the last
    // argument.
    o.programs.opener = {fs::read_symlink("/proc/self/exe").string(), std::string(kHoldArgument),
                         holder_.string()};
    o.retry_interval = 100ms;
    o.max_attempts = 600;
    return o;
  }

  // Turns the chosen values into selections over the analysis text. With none chosen the list
  // stays empty, which gives a whole-document seal.
  SealResult seal(const std::string& name, ByteView bytes, PolicyReq policy,
                  std::vector<std::string> selected = {}) {
    std::vector<Selection> selections;
    if (!selected.empty()) {
      const DocFormat kind = document_format(name).value();
      const std::string analysis = extract_analysis_text(kind, bytes).value();
      for (const std::string& value : selected) {
        // Takes the first occurrence, as a half-open byte range. In a text that starts with
        // "Quarterly budget review", "budget" gives 10 to 16. A value that is not found throws, so
        // a mistyped test case stops instead of sealing less than intended.
        const std::size_t at = analysis.find(value);
        if (at == std::string::npos) throw std::runtime_error("no " + value);
        selections.push_back({at, at + value.size(), value, "name", "높음"});
      }
    }
    return SealingDesk::seal(name, bytes, policy, "Contract", std::move(selections));
  }

  // Edits the stored policy on the server directly, so it has to run before the view is opened to
  // affect its lease. The assertion returns from this helper alone; the calling test carries on
  // with the failure recorded.
  void set_lease_seconds(const std::string& document_id, std::int64_t seconds) {
    policy::StoreLock store(server_.state());
    store->documents.at(document_id).policy.lease_seconds = seconds;
    ASSERT_TRUE(store.save());
  }

  // The holder has the copy open.
  bool holding() const {
    return eventually([&] { return fs::exists(holder_ / "pid"); });
  }
  // Can be called repeatedly, and does nothing if SetUp skipped before making the folder. With a
  // known pid it waits up to 5 seconds for the process to go, so that its descriptor is closed
  // before the test looks at the clean-up.
  void release() {
    if (!fs::exists(holder_)) return;
    write_bytes(holder_ / "release", "");
    if (fs::exists(holder_ / "pid"))
      (void)vantrope::testing::process_gone(std::stoi(read_text(holder_ / "pid")), 5s);
  }
  // Looks the session up in the broker's list of native views; empty means not listed. The broker
  // state must already be installed in the slot.
  std::optional<fs::path> listed(const std::string& session_id) const {
    return slot_.get().value()->native_views.find(session_id);
  }

  // Owned by the suite: released from its unique_ptr in SetUpTestSuite and deleted in
  // TearDownTestSuite. Null means that the start failed.
  static inline vantrope::testing::XvfbDisplay* display_ = nullptr;
  static inline std::string why_;
  // Built from a member of the base class, which is constructed first.
  fs::path holder_ = dir_ / "holder";
};

// The second flag is the one that permits a native copy: the refusal test below turns it off and
// expects kNativeEditRefused.
constexpr PolicyReq kNativeAllowed{true, true, false};

// Mixes Latin and Korean text, so byte offsets of selections are tried beyond plain ASCII. The
// last paragraph is never selected.
Bytes contract_docx() {
  return testing::docx_of(
      {"Account holder: Kim Minsu", "계좌 110-123-456789 입금", "Closing line"});
}
Bytes budget_pdf() {
  namespace tp = vantrope::test_pdf;
  const std::string text = tp::document(
      {tp::page("0 0 612 792", tp::text_content({{72, 700, 20, "Quarterly budget review"}}))});
  return Bytes(text.begin(), text.end());
}

TEST_F(HumanViewTest, CopiesCarryTheirMarksAndGoOnceTheApplicationLetsGo) {
  struct Case {
    std::string name;
    Bytes source;
    std::vector<std::string> selected;  // none: a whole-document seal with the source
    std::vector<std::string> shown;     // read back from the copy's text
  };
  const std::vector<Case> cases = {
      {"contract.docx",
       contract_docx(),
       {"Kim Minsu", "110-123-456789"},
       {"Account holder: Kim Minsu", "계좌 110-123-456789 입금"}},
      {"contract.docx", contract_docx(), {}, {"Account holder: Kim Minsu", "Closing line"}},
      {"budget.pdf", budget_pdf(), {}, {"Quarterly budget review"}},
      {"review.pdf", budget_pdf(), {"budget"}, {"Quarterly budget review"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.selected.empty() ? " whole" : " selective"));
    // Files of the previous case must go: an old pid would make holding() true too early, and an
    // old release would let the new holder go at once.
    fs::remove_all(holder_);
    fs::create_directories(holder_);
    const SealResult sealed = seal(c.name, c.source, kNativeAllowed, c.selected);
    const HumanViewer viewer(slot_, access_, options());
    const auto opened = viewer.open_human_view(sealed.document_id);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const json& info = *opened;

    const std::string session_id = info["session_id"];
    EXPECT_TRUE(is_session_id(session_id)) << session_id;
    EXPECT_EQ(info["resolved"], true);
    EXPECT_TRUE(info["lease_id"].get<std::string>().starts_with("lease_"));
    ASSERT_TRUE(info["expires_at"].is_string());
    // One atom for each selected value: 2 for the selective contract, 1 for the review, 0 for the
    // whole-document seals.
    EXPECT_EQ(info["atom_count"], c.selected.size());
    const std::string line = info["watermark"];
    EXPECT_TRUE(line.starts_with("VIEWER=viewer01 | PC=OFFICE-PC-07 | IP=")) << line;
    EXPECT_NE(line.find(" | DEVICE=" + device_.id + " | SESSION=" + session_id + " | UTC="),
              std::string::npos);
    // A whole-document seal answers with a single paragraph of fixed text, while the content
    // itself is found in the native copy. A selective seal returns blocks that hold the restored
    // values.
    if (c.selected.empty()) {
      EXPECT_EQ(info["blocks"],
                json::parse(R"([{"segments":[{"sealed":false,"text":")" +
                            std::string(kWholeDocumentOpened) + R"("}],"type":"paragraph"}])"));
    } else {
      EXPECT_NE(info["blocks"].dump().find(c.selected[0]), std::string::npos) << info["blocks"];
    }

    // The copy, named by the identity line, read-only, guarded, listed and opened.
    const fs::path folder = data_ / kViewSessionsFolder / session_id;
    const fs::path copy = info["native_path"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), folder);
    EXPECT_EQ(copy.filename(), copy_file_name(line, c.name));
    EXPECT_TRUE(
        copy.filename().string().starts_with("VIEW_ONLY__VIEWER_viewer01___PC_OFFICE-PC-07___IP_"));
    // Compared for equality, so a write bit or a group or other bit would fail: the mode has to be
    // exactly 0400.
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read);
    EXPECT_EQ(read_text(folder / kGuardMarkerName), "active");
    EXPECT_EQ(listed(session_id), copy);
    EXPECT_EQ(session_status(session_id), "open");
    ASSERT_TRUE(holding());

    // What the application read: the marks and the values, no tag left.
    const std::string seen = read_text(holder_ / "seen");
    const DocFormat kind = document_format(c.name).value();
    const auto text = extract_analysis_text(kind, as_bytes(seen));
    ASSERT_TRUE(text.ok()) << text.error();
    for (const std::string& s : c.shown) EXPECT_NE(text->find(s), std::string::npos) << *text;
    EXPECT_EQ(text->find("[VX:"), std::string::npos) << *text;
    // In a PDF just the session part of the line is looked for; in a DOCX the whole identity line
    // must be found in one piece.
    const std::string mark = kind == DocFormat::Pdf ? "SESSION=" + session_id : line;
    EXPECT_NE(text->find(mark), std::string::npos) << *text;

    // Closed while the application holds the copy: the server session ends, the guard is told
    // to stop and the copy is writable again, but the folder waits for the application.
    const auto closed = viewer.close_session(session_id);
    ASSERT_TRUE(closed.ok()) << closed.error();
    EXPECT_EQ(session_status(session_id), "closed");
    EXPECT_FALSE(fs::exists(folder / kGuardMarkerName));
    EXPECT_TRUE((fs::status(copy).permissions() & fs::perms::owner_write) != fs::perms::none);
    // Three retry intervals of 100 ms, time for clean-up attempts to run while the file is held.
    // The folder and the listing must both survive them.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(listed(session_id).has_value());
    release();
    // Polled, since the removal is done by a background retry and not by release() itself.
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
    EXPECT_TRUE(eventually([&] { return !listed(session_id); }));
    // The parent folder stays and is merely empty; just the session's own folder is removed.
    EXPECT_TRUE(fs::is_empty(data_ / kViewSessionsFolder));

    // The lease's end finds the session closed and nothing left; close_session again gets the
    // server's refusal.
    viewer.close_human_view_at_lease_end(session_id);
    const auto again = viewer.close_session(session_id);
    EXPECT_FALSE(again.ok());
  }
}

TEST_F(HumanViewTest, TheLeasesEndClosesTheViewAndCleansUp) {
  const SealResult sealed = seal("contract.docx", contract_docx(), kNativeAllowed);
  // Shortened before the view is opened. Two seconds leave time for the holder to open the copy
  // first.
  set_lease_seconds(sealed.document_id, 2);
  const HumanViewer viewer(slot_, access_, options());
  const auto opened = viewer.open_human_view(sealed.document_id);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string session_id = (*opened)["session_id"];
  const fs::path folder = data_ / kViewSessionsFolder / session_id;
  ASSERT_TRUE(holding());
  // The single task is the wait for the lease's end; no clean-up is scheduled while the view is
  // open.
  EXPECT_EQ(viewer.pending_tasks(), 1u);

  EXPECT_TRUE(eventually([&] { return session_status(session_id) == "closed"; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder / kGuardMarkerName); }));
  EXPECT_TRUE(fs::exists(folder)) << "held by the application";
  release();
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
  EXPECT_TRUE(eventually([&] { return !listed(session_id); }));
  // Both the lease's task and the clean-up retries that followed it must be gone, so a finished
  // view leaves no work behind.
  EXPECT_TRUE(eventually([&] { return viewer.pending_tasks() == 0; }));
}

// The watcher gives up after its attempts; the folder then waits for the next start.
TEST_F(HumanViewTest, TheCleanUpStopsAfterItsAttempts) {
  const SealResult sealed = seal("budget.pdf", budget_pdf(), kNativeAllowed);
  HumanViewOptions few = options();
  // Three attempts 50 ms apart are spent after about 150 ms, well within the 1500 ms waited below.
  few.max_attempts = 3;
  few.retry_interval = 50ms;
  const HumanViewer viewer(slot_, access_, few);
  const auto opened = viewer.open_human_view(sealed.document_id);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string session_id = (*opened)["session_id"];
  ASSERT_TRUE(holding());
  ASSERT_TRUE(viewer.close_session(session_id).ok());
  // Only the lease's end is left waiting once the three attempts are spent.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(viewer.pending_tasks(), 1u);
  release();
  // Four retry intervals after the release. A watcher still at work would have removed the folder
  // by now, so its presence shows that the attempts really ended.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fs::exists(data_ / kViewSessionsFolder / session_id));
  EXPECT_TRUE(listed(session_id).has_value());
  // A later attempt, such as the lease end's, still finishes it.
  EXPECT_TRUE(viewer.view_session_finished(session_id));
  EXPECT_FALSE(fs::exists(data_ / kViewSessionsFolder / session_id));
}

TEST_F(HumanViewTest, ThePolicyMustAllowANativeCopy) {
  const SealResult sealed = seal("budget.pdf", budget_pdf(), {true, false, false});
  const HumanViewer viewer(slot_, access_, options());
  const auto refused = viewer.open_human_view(sealed.document_id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kNativeEditRefused);
  // The policy is checked before a lease is asked for, so a refusal leaves none behind; the
  // sessions folder is not even created.
  EXPECT_EQ(leases(), 0u);
  EXPECT_FALSE(fs::exists(data_ / kViewSessionsFolder));

  const auto missing = viewer.open_human_view("doc_0000000000000000");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kNotInRegistry);
  // A session id that is not one of ours names no request path; before the broker state is
  // installed both commands answer the not-ready text.
  EXPECT_EQ(viewer.close_session("sess_0123456789abcdef/../../documents").error(), kBadSessionId);
  // With an empty slot even "s", which is no session id, gets the not-ready text: readiness is
  // checked before the form of the id.
  BrokerSlot empty;
  const HumanViewer not_ready(empty, access_, options());
  EXPECT_EQ(not_ready.open_human_view(sealed.document_id).error(), kNotReady);
  EXPECT_EQ(not_ready.close_session("s").error(), kNotReady);

  // A tampered local copy: reported, refused, no lease.
  const SealResult allowed = seal("allowed.pdf", budget_pdf(), kNativeAllowed);
  const LocalDoc entry = find_local_doc(data_, allowed.document_id).value();
  std::string bytes = read_text(entry.sealed_path);
  // Flips one bit in the middle, which keeps the length and changes the digest. The stop comes
  // from the digest comparison, before a lease is taken.
  bytes[bytes.size() / 2] ^= 0x01;
  ASSERT_TRUE(write_file_atomic(entry.sealed_path, bytes).ok());
  const auto tampered = viewer.open_human_view(allowed.document_id);
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error(), std::string(kTamperedPrefix) + std::string(kDigestMismatch));
  EXPECT_EQ(leases(), 0u);
}

TEST_F(HumanViewTest, ACorruptedSealedValueClosesTheSessionAndIsReported) {
  const SealResult sealed =
      seal("contract.docx", contract_docx(), kNativeAllowed, {"Kim Minsu", "110-123-456789"});
  const LocalDoc entry = find_local_doc(data_, sealed.document_id).value();
  core::VaultFile vault = core::load_vault(entry.vault_path).value();
  std::string& ciphertext = vault.atoms[1].ciphertext;
  // Chosen so that the character surely changes: an 'A' becomes 'B', anything else becomes 'A'.
  // Writing a fixed letter could leave the value as it was.
  ciphertext[0] = ciphertext[0] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(core::save_vault(entry.vault_path, vault).ok());

  const HumanViewer viewer(slot_, access_, options());
  const auto refused = viewer.open_human_view(sealed.document_id);
  ASSERT_FALSE(refused.ok());
  // The token was not touched by the edit, so it names the damaged atom both in the error and in
  // the audit text.
  const std::string token = vault.atoms[1].token;
  EXPECT_TRUE(refused.error().starts_with(std::string(kAtomRestoreTampered) + token + "]: "))
      << refused.error();
  EXPECT_NE(audit().find(std::string(kAtomRestoreDetail) + token + "]: "), std::string::npos);
  {
    // The count of 1 shows that a session had been opened before the value failed to restore; its
    // status shows that the failure closed it. The block gives the store back before the test goes
    // on.
    policy::SavedStore store(server_.state());
    ASSERT_EQ(store->sessions.size(), 1u);
    EXPECT_EQ(store->sessions.begin()->second.status, "closed");
  }
  EXPECT_FALSE(fs::exists(data_ / kViewSessionsFolder)) << "nothing is written before the copy";
}

// The copy's later steps fail: the session is closed, and nothing of the copy is left, whether
// it was listed (the opener) or not yet (the guard).
TEST_F(HumanViewTest, AGuardOrOpenerThatCannotStartClosesTheSessionAndLeavesNoCopy) {
  const SealResult sealed = seal("budget.pdf", budget_pdf(), kNativeAllowed);
  HumanViewOptions no_opener = options();
  // A path that does not exist, so the start fails with the system's text for a missing file. This
  // happens after the copy has been written, guarded and listed.
  no_opener.programs.opener = {(dir_ / "no-such-opener").string()};
  const HumanViewer viewer(slot_, access_, no_opener);
  const auto unopened = viewer.open_human_view(sealed.document_id);
  ASSERT_FALSE(unopened.ok());
  EXPECT_EQ(unopened.error(), std::string(kOpenerFailed) + "No such file or directory");
  // Polled because this copy was already listed and its clean-up may finish later. The guard
  // failure below is checked without waiting.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(data_ / kViewSessionsFolder); }));

  // Without a display the guard does not start. The copy, with the restored values in the
  // clear, goes with its folder at once instead of waiting for the next start.
  const SealResult selective =
      seal("contract.docx", contract_docx(), kNativeAllowed, {"Kim Minsu", "110-123-456789"});
  // The environment belongs to the whole process, so the real display is put back right after the
  // call, before an assertion can leave the test.
  setenv("DISPLAY", "", 1);
  const HumanViewer unguarded(slot_, access_, options());
  const auto refused = unguarded.open_human_view(selective.document_id);
  setenv("DISPLAY", display_->name().c_str(), 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), std::string(kGuardStartFailed) + "cannot open the X display \"\"");
  // The guard starts before the opener, so a guard that fails means that no application ever sees
  // the copy.
  EXPECT_FALSE(fs::exists(holder_ / "pid")) << "nothing was opened";
  EXPECT_TRUE(fs::is_empty(data_ / kViewSessionsFolder));
  {
    policy::SavedStore store(server_.state());
    for (const auto& [id, session] : store->sessions) EXPECT_EQ(session.status, "closed") << id;
  }
  // Both sessions were closed, so the next lease is granted.
  const auto opened = viewer.open_human_view(sealed.document_id);
  // The opener's error, and not a refusal of the lease, shows that the call got past the server.
  // This viewer still has the missing opener, so it cannot succeed.
  EXPECT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), std::string(kOpenerFailed) + "No such file or directory");
}

// A key that cannot be recovered closes the session it was opened under, reports nothing and
// writes nothing; the next lease is then granted.
TEST_F(HumanViewTest, AKeyThatCannotBeRecoveredClosesTheSession) {
  const SealResult sealed = seal("budget.pdf", budget_pdf(), kNativeAllowed);
  // Replaces the server's share with 16 bytes, which the key recovery rejects for their length.
  // The old share is returned and kept, so that it can be put back below.
  const std::string share_b64 =
      swap_server_share(sealed.document_id, base64_encode(Bytes(16, 0x5a)));
  const HumanViewer viewer(slot_, access_, options());
  const auto refused = viewer.open_human_view(sealed.document_id);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find(core::kShareLengthMessage), std::string::npos) << refused.error();
  {
    policy::SavedStore store(server_.state());
    ASSERT_EQ(store->sessions.size(), 1u);
    EXPECT_EQ(store->sessions.begin()->second.status, "closed");
  }
  // A share of the wrong length is not treated as tampering with the document, unlike the
  // corrupted value in the test before.
  EXPECT_EQ(audit().find(policy::audit_event::kTamperReported), std::string::npos);
  EXPECT_FALSE(fs::exists(data_ / kViewSessionsFolder));

  // With the old share back the same document opens, which also shows that the failed attempt left
  // no session in the way.
  swap_server_share(sealed.document_id, share_b64);
  const auto opened = viewer.open_human_view(sealed.document_id);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(holding());
  ASSERT_TRUE(viewer.close_session((*opened)["session_id"].get<std::string>()).ok());
}

// The process ends with the view open: its session is closed and its guard told to end. The
// copy that the application still holds waits for the next start; one it let go goes at once.
TEST_F(HumanViewTest, AViewStillOpenWhenTheProcessEndsIsClosed) {
  const SealResult sealed = seal("budget.pdf", budget_pdf(), kNativeAllowed);
  const HumanViewer viewer(slot_, access_, options());
  const auto opened = viewer.open_human_view(sealed.document_id);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string session_id = (*opened)["session_id"];
  const fs::path folder = data_ / kViewSessionsFolder / session_id;
  ASSERT_TRUE(holding());

  // Empty on purpose: the exit handles secure and native views together, and here just the native
  // one is open.
  ViewSessionRegistry no_secure_views;
  // The viewer that the exit's closes run on, kept here to see what it leaves scheduled.
  const auto at_exit = std::make_shared<const HumanViewer>(slot_, access_, options());
  EXPECT_TRUE(close_views_at_exit(
      slot_, std::make_shared<const SecureViewer>(slot_, access_, no_secure_views), at_exit, 30s));
  EXPECT_EQ(session_status(session_id), "closed");
  EXPECT_FALSE(fs::exists(folder / kGuardMarkerName));
  EXPECT_TRUE(fs::exists(folder)) << "held by the application";
  EXPECT_EQ(at_exit->pending_tasks(), 0u) << "one attempt at the exit; nothing retries";
  EXPECT_EQ(viewer.pending_tasks(), 1u) << "the lease's end of the view that opened it";

  release();
  // The session is already closed, but its view is still listed because the folder had to wait. A
  // second exit therefore finds it and, with the file free, removes the folder and the listing.
  EXPECT_TRUE(close_views_at_exit(slot_, access_, no_secure_views, 30s));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(listed(session_id).has_value());
}

TEST(HumanViewCopy, NamesAndCsvBanners) {
  const std::string line =
      "VIEWER=user01 | PC=DESK-01 | IP=10.0.0.5 | DEVICE=d-42 | SESSION=sess_8899aabbccddeeff | "
      "UTC=2026-01-02 03:04:05Z";
  // Letters, digits, dots, hyphens and underscores stay and other characters become underscores,
  // so " | " gives three. The identity part is cut at 96 characters, here inside the year:
  // "UTC=2026" ends as "UTC_202". The extension comes from the document's name and is added after
  // the cut.
  EXPECT_EQ(copy_file_name(line, "/data/packages/doc_1/document.sealed.docx"),
            "VIEW_ONLY__VIEWER_user01___PC_DESK-01___IP_10.0.0.5___DEVICE_d-42___SESSION_sess_"
            "8899aabbccddeeff___UTC_202.docx");
  // One underscore for each character and not for each UTF-8 byte: "=", three Korean letters and "
  // | " make seven. The extension keeps its case.
  EXPECT_EQ(copy_file_name("VIEWER=김민수 | PC", "a/b.PDF"), "VIEW_ONLY__VIEWER_______PC.PDF");
  EXPECT_EQ(copy_file_name("x", "a/document"), "VIEW_ONLY__x.bin");
  EXPECT_EQ(native_format("report.XLSX"), "XLSX");
  EXPECT_EQ(native_format("report"), "unknown");
  // A leading dot alone starts a hidden file's name, not an extension.
  EXPECT_EQ(native_format(".profile"), "unknown");

  std::string source;
  for (int i = 1; i <= 60; ++i) source += "line" + std::to_string(i) + ",x\n";
  const std::string copy = csv_with_banners(source, "VIEWER=a\"b | PC=c");
  // The quote inside the line is doubled, as CSV requires within a quoted field. The banner ends
  // in CRLF, while the source rows keep their own LF.
  const std::string banner = "\"VANTROPE VIEW ONLY - VIEWER=a\"\"b | PC=c\"\r\n";
  std::vector<std::string> lines;
  // Splits after each newline and keeps it, so the differing line ends can be compared.
  for (std::size_t at = 0, next; at < copy.size(); at = next + 1) {
    next = copy.find('\n', at);
    lines.push_back(copy.substr(at, next - at + 1));
  }
  // 60 rows and 3 banners. A banner comes first and again after each 25 rows: rows 1 to 25 at
  // indexes 1 to 25, a banner at 26, rows 26 to 50 at 27 to 51, a banner at 52, rows 51 to 60 at
  // 53 to 62.
  ASSERT_EQ(lines.size(), 63u);
  EXPECT_EQ(lines[0], banner);
  EXPECT_EQ(lines[1], "line1,x\n");
  EXPECT_EQ(lines[26], banner);
  EXPECT_EQ(lines[27], "line26,x\n");
  EXPECT_EQ(lines[52], banner);
  EXPECT_EQ(lines[62], "line60,x\n");

  // Without the source, only DOCX and PDF can be restored; the other kinds come back unchanged.
  const Bytes plain = to_bytes("plain bytes");
  for (const DocFormat kind : {DocFormat::Xlsx, DocFormat::Csv, DocFormat::Hwp}) {
    const auto refused = native_copy_content(kind, plain, "", {}, nullptr, line);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kSelectiveKindsOnly);
  }
  // With the source given, HWP content is returned byte for byte, without the identity line; the
  // sealed bytes may then be empty.
  const core::SecureBytes hwp(plain.begin(), plain.end());
  EXPECT_EQ(native_copy_content(DocFormat::Hwp, {}, "", {}, &hwp, line).value(), plain);
  // The value's token does not occur in the document. That is an error naming the token, not a
  // copy that silently lacks the value.
  const auto lost = native_copy_content(DocFormat::Pdf, budget_pdf(), "no tags",
                                        {{"VX:0BADF00D", "v"}}, nullptr, line);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), "sealed token [VX:0BADF00D] was not found");
}

TEST(OpenFiles, FolderInUseAndInside) {
  TempDir dir{"vx-open-files"};
  write_bytes(dir / "held", "x");
  EXPECT_FALSE(folder_in_use(dir.path()));
  {
    // The file is held by this very process, so its own descriptors count as use as well.
    const int fd = ::open((dir / "held").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(folder_in_use(dir.path()));
    // Use is judged per folder: a file held next to this path does not make it busy.
    EXPECT_FALSE(folder_in_use(dir / "other"));
    ::close(fd);
  }
  EXPECT_FALSE(folder_in_use(dir.path()));

  struct Case {
    const char* path;
    bool inside;
  };
  // The folder itself does not count as inside, with or without a trailing slash. Dots are
  // resolved first, so "/d/view-sessions/s/../../x" is "/d/x". Whole path components are compared,
  // which keeps "/d/view-sessions-2" out despite the shared beginning.
  for (const Case& c : std::vector<Case>{{"/d/view-sessions/s/copy.docx", true},
                                         {"/d/view-sessions/s", true},
                                         {"/d/view-sessions", false},
                                         {"/d/view-sessions/", false},
                                         {"/d/view-sessions/s/../../x", false},
                                         {"/d/view-sessions-2/s", false},
                                         {"/d/view", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lies_inside(c.path, "/d/view-sessions"), c.inside);
  }
}

}  // namespace
}  // namespace vantrope::desktop
