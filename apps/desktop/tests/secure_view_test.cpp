// The secure viewer end to end: documents sealed by the seal command, the real embedded policy
// server in this process and a real keyring; each view opened, its pages fetched through the
// sealview handler, searched and closed, and what the server and active-sessions.json hold
// checked at every step.
#include "viewer/secure_view.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "broker/startup.hpp"
#include "integrity/local_integrity.hpp"
#include "keys/device_key_share.hpp"
#include "platform/capture_exclusion.hpp"
#include "policy_fixture.hpp"
#include "registry/local_registry.hpp"
#include "sealing/seal_document.hpp"
#include "sealing_desk.hpp"
#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/seal-view/render.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/eventually.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/test_pdf.hpp"
#include "vantrope/testing/tools.hpp"
#include "viewer/active_sessions.hpp"
#include "viewer/identity_texts.hpp"
#include "viewer/sealview_requests.hpp"
#include "viewer/view_sessions.hpp"
#include "viewer/views_at_exit.hpp"

// A main of its own in place of gtest's, because the credential store in the fixtures needs the
// keyring this wrapper provides.
int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vantrope::testing::read_text;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

// The engine binds the libpdfium.so built beside the tests, whichever test binds it first.
const bool kUsesBuiltEngine = [] {
  // The last argument 0 keeps a value already in the environment, so a run can name another
  // folder. As the initialiser of a namespace constant this happens before main, and so before a
  // test can load the engine.
  setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);
  return true;
}();

// Three pages: the word on the first and the last, none on the middle one.
Bytes budget_pdf() {
  namespace tp = vantrope::test_pdf;
  // The search tests count on these texts: "budget" stands once on page 0 and twice on page 2,
  // which gives total 3 and pages [0,2]. The last page is landscape, so its aspect ratio is the
  // inverse of the first one's.
  const std::string text = tp::document({
      tp::page("0 0 612 792", tp::text_content({{72, 700, 20, "Quarterly budget review"}})),
      tp::page("0 0 612 792", tp::text_content({{72, 700, 20, "Nothing to see here"}})),
      tp::page("0 0 792 612", tp::text_content({{72, 500, 20, "budget and budget again"}})),
  });
  return Bytes(text.begin(), text.end());
}

// Also true for an empty text, so the callers check the length as well.
bool is_lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Png {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Any failure answers an image of width 0. No page case expects that width, so a body that is not
// a readable PNG shows up in the width comparison.
Png decode(const Bytes& png) {
  Png out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  // Set between the two calls: libpng converts whatever the PNG holds to this format, and
  // PNG_IMAGE_SIZE computes the buffer from it, four bytes per pixel. Sizing the buffer first
  // could make it too small.
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

// The rows of the footer band, 36 pixels at 1200 pixels wide.
std::vector<std::uint8_t> footer_band(const Png& img) {
  // At 1200 pixels a row is 4,800 bytes, so the band is the last 172,800 bytes. The image needs at
  // least 36 rows, or the start would lie before the buffer; the caller asserts the width of the
  // served page first.
  const std::size_t row = static_cast<std::size_t>(img.width) * 4;
  return {img.rgba.end() - static_cast<std::ptrdiff_t>(36 * row), img.rgba.end()};
}

// gtest builds a new fixture for each test, so each has its own policy server, device, folders and
// registry, and no session carries over. The desk is a base class, so its slot_ and access_ exist
// before viewer_ is built from them and go after it.
class SecureViewTest : public ::testing::Test, protected testing::SealingDesk {
 protected:
  SecureViewTest() : SealingDesk("vx-secure-view") {}

  // The identity texts take the viewer and the PC from these variables, so they must be set before
  // a view is opened. The last argument 1 overwrites, which also undoes what the IdentityTexts
  // test leaves behind in the same process.
  void SetUp() override {
    setenv("USERNAME", "viewer01", 1);
    setenv("COMPUTERNAME", "OFFICE-PC-07", 1);
  }

  // Hides the desk's seal to change two defaults: the label is "Budget", which differs from the
  // file name so the two cannot be mixed up unnoticed, and the third policy flag is on, which
  // makes an open ask for capture exclusion.
  SealResult seal(const std::string& name, ByteView bytes, PolicyReq policy = {true, false, true}) {
    return SealingDesk::seal(name, bytes, policy, "Budget");
  }

  // Declared before viewer_, which is built from it, so it is also destroyed after it.
  ViewSessionRegistry registry_;
  SecureViewer viewer_{slot_, access_, registry_};
};

TEST_F(SecureViewTest, OpenRegistersTheViewAndListsItsSession) {
  const SealResult sealed = seal("budget.pdf", budget_pdf());
  const auto opened = viewer_.open_secure_view(sealed.document_id, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const json& info = *opened;

  const std::string token = info["view_token"];
  EXPECT_EQ(token.size(), 48u);
  EXPECT_TRUE(is_lower_hex(token)) << token;
  const std::string session_id = info["session_id"];
  // "sess_" has 5 characters and 16 hex digits follow, 21 in all. This is an ASSERT because the
  // substr(5) below would throw on an id shorter than that.
  ASSERT_EQ(session_id.size(), 21u);
  EXPECT_TRUE(session_id.starts_with("sess_"));
  EXPECT_TRUE(is_lower_hex(session_id.substr(5)));

  EXPECT_EQ(info["page_count"], 3);
  ASSERT_EQ(info["aspect_ratios"].size(), 3u);
  // Width over height, divided as float and then widened. The comparison is exact, so 612.0 /
  // 792.0 worked out in double would differ in the last digits and fail.
  EXPECT_EQ(info["aspect_ratios"][0].get<double>(), static_cast<double>(612.0f / 792.0f));
  EXPECT_EQ(info["aspect_ratios"][2].get<double>(), static_cast<double>(792.0f / 612.0f));
  EXPECT_EQ(info["label"], "Budget");
  EXPECT_EQ(info["file_name"], "budget.pdf");
  EXPECT_EQ(info["render_fidelity"], "native");
  EXPECT_TRUE(info["lease_id"].get<std::string>().starts_with("lease_"));
  // The lease's own expiry, written in UTC with "+00:00".
  const std::string expires_at = info["expires_at"];
  EXPECT_TRUE(expires_at.ends_with("+00:00")) << expires_at;
  const UtcTime expiry = parse_rfc3339(expires_at).value();
  // A lease runs for 300 seconds; the 5 allow for the time that passed between the grant and this
  // line.
  EXPECT_NEAR(static_cast<double>(expiry.seconds - UtcTime::now().seconds), 300, 5);
  // Capture exclusion was asked for and cannot be had here: the view opens all the same.
  EXPECT_EQ(info["capture_guard_requested"], true);
  EXPECT_EQ(info["capture_guard_active"], false);
  EXPECT_EQ(info["capture_guard_error"], kCaptureExclusionUnsupported);

  const std::string line = info["watermark"];
  // The address after "IP=" depends on the machine and the time after "UTC=" on the moment, so
  // just the text around them is compared.
  EXPECT_TRUE(line.starts_with("VIEWER=viewer01 | PC=OFFICE-PC-07 | IP=")) << line;
  EXPECT_NE(line.find(" | DEVICE=" + device_.id + " | SESSION=" + session_id + " | UTC="),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with("Z")) << line;

  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_EQ(read_active_sessions(data_), std::vector<std::string>{session_id});
  // Compared as text: the list is a bare JSON array of ids, with no blanks or line breaks. The
  // session's id goes in here, not the view token.
  EXPECT_EQ(read_text(data_ / kActiveSessionsFile), "[\"" + session_id + "\"]");
  EXPECT_EQ(session_status(session_id), "open");
  // Opening also set up the close at the lease's end; that task is still waiting and must not have
  // run yet.
  EXPECT_EQ(viewer_.pending_expiries(), 1u);
  // Nothing of the document was written anywhere while it opened.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // Without capture exclusion in the policy nothing is tried.
  const SealResult plain = seal("plain.pdf", budget_pdf(), {true, false, false});
  const auto second = viewer_.open_secure_view(plain.document_id, nullptr);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)["capture_guard_requested"], false);
  EXPECT_TRUE((*second)["capture_guard_error"].is_null());
  EXPECT_NE((*second)["view_token"], token);
  // Both views stay open side by side, each with its own token and its own entry in the list.
  EXPECT_EQ(read_active_sessions(data_).size(), 2u);
}

TEST_F(SecureViewTest, PageRequestsAnswerAsTheTableSays) {
  const SealResult sealed = seal("budget.pdf", budget_pdf());
  const auto opened = viewer_.open_secure_view(sealed.document_id, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string token = (*opened)["view_token"];
  // Upper-case hex passes the check of the form but matches no view, as tokens are compared
  // exactly: the answer is 403, not 400.
  std::string upper = token;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  // The headers are compared as whole lists, so an added, dropped or reordered header fails. Both
  // lists hold no-store: neither pages nor refusals may stay in a cache.
  const auto png_headers = std::vector<std::pair<std::string, std::string>>{
      {"content-type", "image/png"},
      {"cache-control", "no-store, no-cache, must-revalidate"},
      {"content-security-policy", "default-src 'none'"}};
  const auto text_headers = std::vector<std::pair<std::string, std::string>>{
      {"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}};
  // body is compared for refusals alone and width for page images alone; the other field of a row
  // is a filler.
  struct Case {
    std::string target;
    unsigned status;
    std::string body;  // the text of a refusal
    int width;         // of a page image
  };
  // A request of the wrong form gets 400; a well-formed one that names no view or no page gets
  // 403. The form asks for at least 16 hex digits (15 fail) and a page number that fits 16 bits:
  // 65535 is well formed but absent, 65536 is malformed. A leading plus, leading zeros and a
  // doubled first slash are accepted; a slash or a further part after the page is not.
  const std::string malformed(kMalformedViewRequest);
  // Widths never cause a refusal. The name w is case-sensitive and not percent-decoded, so W=900
  // and w%3D800 leave the default of 1200. An unreadable value is passed over for the next one:
  // w=abc&w=900 gives 900. 70000 falls back to 1200, whereas 0 is raised to 320.
  const std::vector<Case> cases = {
      {"/" + token + "/0", 200, "", 1200},
      {"//" + token + "/2?w=800", 200, "", 800},
      {"/" + token + "/+1?w=abc&w=900", 200, "", 900},
      {"/" + token + "/0?W=900&w", 200, "", 1200},
      {"/" + token + "/0?w=70000", 200, "", 1200},
      {"/" + token + "/0?w=0", 200, "", 320},
      {"/" + token + "/002?w=+640", 200, "", 640},
      {"/" + token + "/0?w%3D800", 200, "", 1200},
      {"/" + token + "/3", 403, std::string(kNoSuchPage), 0},
      {"/" + token + "/65535", 403, std::string(kNoSuchPage), 0},
      {"/" + upper + "/0", 403, std::string(kNoViewSession), 0},
      {"/" + std::string(48, 'a') + "/0", 403, std::string(kNoViewSession), 0},
      {"/0123456789abcdef/0", 403, std::string(kNoViewSession), 0},
      {"/" + token.substr(0, 15) + "/0", 400, malformed, 0},
      {"/" + token.substr(0, 47) + "g/0", 400, malformed, 0},
      {"/" + token.substr(0, 47) + "%/0", 400, malformed, 0},
      {"/" + token + "/-1", 400, malformed, 0},
      {"/" + token + "/65536", 400, malformed, 0},
      {"/" + token + "/", 400, malformed, 0},
      {"/" + token + "/+", 400, malformed, 0},
      {"/" + token + "/0/", 400, malformed, 0},
      {"/" + token + "/0/1", 400, malformed, 0},
      {"/" + token, 400, malformed, 0},
      {"/", 400, malformed, 0},
      {"", 400, malformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const SealviewResponse r = serve_sealview_request(registry_, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.headers, png_headers);
      // Decoding shows that the body is a real image, and its width shows how the handler read w.
      EXPECT_EQ(decode(r.body).width, c.width);
    } else {
      EXPECT_EQ(r.headers, text_headers);
      EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body);
    }
  }
  // An empty path becomes "/". An absent query adds nothing, while a query that is present but
  // empty keeps its question mark.
  EXPECT_EQ(sealview_target("", std::nullopt), "/");
  EXPECT_EQ(sealview_target("/a/0", std::string_view("")), "/a/0?");

  // The page carries the view's own identity line and tile: the same page rendered here with
  // those texts has the same footer band, and one with another line does not.
  const SealviewResponse page = serve_sealview_request(registry_, "/" + token + "/0");
  const Png served = decode(page.body);
  ASSERT_EQ(served.width, 1200);
  const std::string footer = (*opened)["watermark"];
  // substr(5) drops "sess_" and leaves the 16 hex digits, the form tile_text gives for a session
  // id.
  const std::string tile = "viewer01 / " + (*opened)["session_id"].get<std::string>().substr(5);
  const Bytes pdf = budget_pdf();
  const Png expected = decode(view::render_page(pdf, 0, 1200, {tile, footer}).value());
  const Png other = decode(view::render_page(pdf, 0, 1200, {tile, footer + "X"}).value());
  const Png plain = decode(view::render_page(pdf, 0, 1200, {"", ""}).value());
  EXPECT_TRUE(served.rgba == expected.rgba);
  EXPECT_TRUE(footer_band(served) == footer_band(expected));
  EXPECT_FALSE(footer_band(served) == footer_band(other));
  EXPECT_FALSE(footer_band(served) == footer_band(plain));
  // Compares whole pages, so it covers the marks outside the footer band as well as the footer.
  EXPECT_FALSE(served.rgba == plain.rgba);
}

TEST_F(SecureViewTest, SearchAnswersRectanglesAndTheServerOnlyAFingerprint) {
  const SealResult sealed = seal("budget.pdf", budget_pdf());
  const auto opened = viewer_.open_secure_view(sealed.document_id, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string token = (*opened)["view_token"];
  const std::string session_id = (*opened)["session_id"];

  // The query is trimmed before it is matched and before it is hashed. Matching ignores case, so
  // "Budget" finds "budget", but the fingerprint keeps it: the two spellings hash differently, as
  // checked below.
  const auto found = viewer_.search_secure_view(token, " \tBudget\n");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ((*found)["total"], 3);
  EXPECT_EQ((*found)["capped"], false);
  EXPECT_EQ((*found)["pages"], json::parse("[0,2]"));
  ASSERT_EQ((*found)["hits"].size(), 3u);
  for (const json& hit : (*found)["hits"]) {
    // Exactly page, left, top, width and height. A further key, such as the text around a hit,
    // would fail here.
    EXPECT_EQ(hit.size(), 5u);
    for (const char* key : {"left", "top", "width", "height"}) {
      // Must be written as floats even when the value is whole, and lie from 0 to 1, not in pixels
      // or points.
      EXPECT_TRUE(hit[key].is_number_float()) << key;
      EXPECT_GE(hit[key].get<double>(), 0.0);
      EXPECT_LE(hit[key].get<double>(), 1.0);
    }
  }
  EXPECT_EQ((*found)["hits"][0]["page"], 0);
  EXPECT_EQ((*found)["hits"][2]["page"], 2);
  // The answer holds no text of the document, the audit no query.
  EXPECT_EQ(found->dump().find("udget"), std::string::npos);
  // The fingerprint is the first 16 hex digits, 64 bits, of the SHA-256 of the trimmed query.
  const std::string fp = core::sha256_hex(std::string_view("Budget")).substr(0, 16);
  EXPECT_EQ(query_fingerprint(" \tBudget\n"), fp);
  EXPECT_NE(query_fingerprint("budget"), fp);
  const std::string log = audit();
  EXPECT_NE(log.find(fp), std::string::npos) << log;
  // Searching for "udget" finds either spelling of the first letter. The label and the file name
  // hold it too, so neither of them may appear in the audit log.
  EXPECT_EQ(log.find("udget"), std::string::npos) << log;

  // No hits: empty lists, and still an audit.
  const auto none = viewer_.search_secure_view(token, "zebra");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, json::parse(R"({"capped":false,"hits":[],"pages":[],"total":0})"));
  EXPECT_NE(audit().find(query_fingerprint("zebra")), std::string::npos);

  // A query too short fails with the engine's text and is neither counted nor sent.
  const std::size_t audit_size = audit().size();
  const auto short_query = viewer_.search_secure_view(token, "b");
  EXPECT_FALSE(short_query.ok());
  EXPECT_EQ(audit().size(), audit_size);
  const auto unknown = viewer_.search_secure_view(std::string(48, 'a'), "budget");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), kNoViewSession);
  EXPECT_EQ(audit().size(), audit_size);

  const json closed = viewer_.close_secure_view(token, nullptr);
  // Two searches, "Budget" and "zebra": one without hits still counts, the one that was too short
  // does not. No page was requested, so none was viewed.
  EXPECT_EQ(closed["searches"], 2);
  EXPECT_EQ(closed["pages_viewed"], 0);
}

TEST_F(SecureViewTest, CloseReportsTheCountersOnceAndEmptiesTheList) {
  const SealResult sealed = seal("budget.pdf", budget_pdf());
  const auto opened = viewer_.open_secure_view(sealed.document_id, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string token = (*opened)["view_token"];
  const std::string session_id = (*opened)["session_id"];
  // Four requests but two pages viewed: page 0 counts once although it is asked for twice, and
  // page 3 does not exist in a document of three pages.
  for (const char* page : {"/0", "/0", "/2", "/3"})
    (void)serve_sealview_request(registry_, "/" + token + page);
  ASSERT_TRUE(viewer_.search_secure_view(token, "budget").ok());

  const json closed = viewer_.close_secure_view(token, nullptr);
  // The whole object is compared, so the first close must not carry already_closed.
  EXPECT_EQ(closed, (json{{"document_id", sealed.document_id},
                          {"ok", true},
                          {"page_count", 3},
                          {"pages_viewed", 2},
                          {"searches", 1}}));
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_EQ(read_text(data_ / kActiveSessionsFile), "[]");
  EXPECT_EQ(session_status(session_id), "closed");
  const SealviewResponse after = serve_sealview_request(registry_, "/" + token + "/0");
  EXPECT_EQ(after.status, 403u);
  EXPECT_EQ(std::string(after.body.begin(), after.body.end()), kNoViewSession);

  // Closing again is no error. The answer says so and carries no counters, so they are given out
  // once.
  EXPECT_EQ(viewer_.close_secure_view(token, nullptr),
            json::parse(R"({"already_closed":true,"ok":true})"));
  // The lease's end finds it gone and closes the server session once more with nothing.
  viewer_.close_secure_view_at_expiry(token, session_id);
  EXPECT_EQ(read_text(data_ / kActiveSessionsFile), "[]");
  // The document is at rest again and opens anew.
  const auto again = viewer_.open_secure_view(sealed.document_id, nullptr);
  ASSERT_TRUE(again.ok()) << again.error();
  // The expiry task of a view still open reports its counters and strikes it.
  viewer_.close_secure_view_at_expiry((*again)["view_token"].get<std::string>(), "sess_unused");
  EXPECT_EQ(registry_.size(), 0u);
  // The call was given "sess_unused", yet the view's own session is the one closed: while the view
  // is still registered, its stored session id is what counts.
  EXPECT_EQ(session_status((*again)["session_id"]), "closed");
  EXPECT_EQ(read_text(data_ / kActiveSessionsFile), "[]");
}

TEST_F(SecureViewTest, ATamperedDocumentStopsBeforeAnyLease) {
  const SealResult sealed = seal("budget.pdf", budget_pdf());
  const LocalDoc entry = find_local_doc(data_, sealed.document_id).value();
  std::string bytes = read_text(entry.sealed_path);
  // Flips one bit in the middle, so the length stays and just the digest can tell the difference.
  bytes[bytes.size() / 2] ^= 0x01;
  ASSERT_TRUE(write_file_atomic(entry.sealed_path, bytes).ok());

  const auto opened = viewer_.open_secure_view(sealed.document_id, nullptr);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), std::string(kTamperedPrefix) + std::string(kDigestMismatch));
  // The digest is checked before the server is asked for a lease, so a changed document costs no
  // lease and opens no session; the absent list below says the same. The server still learns of
  // it, as the state TAMPERED shows.
  EXPECT_EQ(leases(), 0u);
  {
    policy::SavedStore store(server_.state());
    EXPECT_EQ(store->documents.at(sealed.document_id).state, "TAMPERED");
  }
  EXPECT_FALSE(fs::exists(data_ / kActiveSessionsFile));

  const auto missing = viewer_.open_secure_view("doc_0000000000000000", nullptr);
  ASSERT_FALSE(missing.ok());
  // An id the registry does not hold fails with a message of its own, apart from the tampering
  // texts.
  EXPECT_EQ(missing.error(), kNotInRegistry);
}

// Every failure after the server session was opened closes it, so the next lease is granted.
TEST_F(SecureViewTest, FailuresAfterTheSessionOpenedCloseIt) {
  const SealResult sealed = seal("budget.pdf", budget_pdf());
  const LocalDoc entry = find_local_doc(data_, sealed.document_id).value();
  // The raw text puts the sidecar back byte for byte later; the parsed vault next to it is the
  // unchanged copy from which the altered sidecars are made.
  const std::string original = read_text(entry.vault_path);
  core::VaultFile vault = core::load_vault(entry.vault_path).value();

  // A rendition that decrypts but is not a PDF: the registration refuses it.
  const auto state = slot_.get().value();
  // The test takes a lease itself to rebuild the document's key, combining the sidecar's share
  // with the server's share, which comes wrapped for this device. It needs the real key to write a
  // rendition that decrypts; with another key the open would fail earlier, at decryption.
  const auto lease = policy_post(*state, "/v1/documents/" + sealed.document_id + "/leases",
                                 {{"purpose", "human_view"}});
  ASSERT_TRUE(lease.ok()) << lease.error();
  const Bytes share = base64_decode(vault.package_key_share_b64).value();
  const auto key =
      combine_with_server_share(share, (*lease)["lease"]["lease_id"].get<std::string>(),
                                (*lease)["wrapped_k_policy_b64"].get<std::string>(), device_.secret)
          .value();
  core::VaultFile not_pdf = vault;
  // Only the content differs from a true rendition: the id, the sealed digest and the media type
  // are what the viewer expects, so the refusal comes from the check of the PDF.
  not_pdf.encrypted_document = core::encrypt_document(
      core::as_key32(ByteView(key.data(), key.size())).value(), vault.document_id,
      vault.sealed_document_digest, "application/pdf", to_bytes("plain text, not a PDF"));
  ASSERT_TRUE(core::save_vault(entry.vault_path, not_pdf).ok());
  const auto refused = viewer_.open_secure_view(sealed.document_id, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kNotViewable);
  const std::vector<std::string> listed = read_active_sessions(data_);
  // A failed open closes its session at the server but leaves the id in the list, so the list
  // grows by one with each failure in this test: 1, 2, 3. The successful open in between adds no
  // lasting entry, since its close strikes it. The newest id is the last one.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(session_status(listed[0]), "closed");
  EXPECT_EQ(registry_.size(), 0u);

  ASSERT_TRUE(write_file_atomic(entry.vault_path, original).ok());
  const auto opened = viewer_.open_secure_view(sealed.document_id, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error();
  viewer_.close_secure_view((*opened)["view_token"].get<std::string>(), nullptr);

  // A server share of the wrong length: the key cannot be recovered; closed, nothing reported.
  const std::string share_b64 =
      swap_server_share(sealed.document_id, base64_encode(Bytes(16, 0x5a)));
  const auto keyless = viewer_.open_secure_view(sealed.document_id, nullptr);
  ASSERT_FALSE(keyless.ok());
  // Looks for the message inside the error, since other text may stand around it.
  EXPECT_NE(keyless.error().find(core::kShareLengthMessage), std::string::npos) << keyless.error();
  const std::vector<std::string> keyless_listed = read_active_sessions(data_);
  ASSERT_EQ(keyless_listed.size(), 2u);
  EXPECT_EQ(session_status(keyless_listed[1]), "closed");
  // A share of the wrong length says nothing about the document, so it must not be reported as
  // tampering. The log runs from the start of the test, so this covers the refused rendition above
  // as well.
  EXPECT_EQ(audit().find(policy::audit_event::kTamperReported), std::string::npos);
  // Has to come before the next open, which would otherwise fail on the share again and never
  // reach the changed ciphertext.
  swap_server_share(sealed.document_id, share_b64);

  // A rendition whose ciphertext was changed: closed, then reported as tampering.
  core::VaultFile damaged = vault;
  // Puts a different letter of the base64 alphabet in first place, whatever stood there. The text
  // still decodes, so it is decryption that fails.
  damaged.encrypted_document->ciphertext[0] =
      damaged.encrypted_document->ciphertext[0] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(core::save_vault(entry.vault_path, damaged).ok());
  const auto broken = viewer_.open_secure_view(sealed.document_id, nullptr);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with(kRestoreTamperedPrefix)) << broken.error();
  const std::vector<std::string> now_listed = read_active_sessions(data_);
  ASSERT_EQ(now_listed.size(), 3u);
  EXPECT_EQ(session_status(now_listed[2]), "closed");
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_NE(audit().find("전체문서 복원 실패: "), std::string::npos);
}

core::SecureBytes pdf_bytes(const std::string& text) {
  return core::SecureBytes(text.begin(), text.end());
}

// Copies of one default page, for tests in which the number of pages matters and their content
// does not.
std::string pages_pdf(int pages) {
  return test_pdf::document(std::vector<test_pdf::Page>(pages, test_pdf::page()));
}

// A close the server does not take (here nothing listens where the closing viewer sends it)
// leaves the session open there and listed; the counters go at the lease's end, or at the
// process's end, once the server answers again.
TEST_F(SecureViewTest, AFailedCloseIsReportedAgainLater) {
  // offline shares the registry, the data folder, the device and the credentials with viewer_ and
  // differs in the server address alone. Its close therefore takes the view out of the common
  // registry and then fails to reach a server, while viewer_ can still reach the real one.
  BrokerSlot unreachable;
  auto state = testing::state_for("http://127.0.0.1:" + std::to_string(testing::closed_port()),
                                  device_, client_);
  state->data_dir = data_;
  unreachable.install(std::move(state));
  const SecureViewer offline(unreachable, access_, registry_);
  const SealResult sealed = seal("budget.pdf", budget_pdf());

  struct Case {
    const char* name;
    std::function<void(const std::string& token, const std::string& session_id)> later;
  };
  // Both rows run the full cycle on the same document. The second row can open it because the
  // first one ended with its session closed at the server.
  const std::vector<Case> cases = {
      {"at the lease's end",
       [&](const std::string& token, const std::string& session_id) {
         viewer_.close_secure_view_at_expiry(token, session_id);
       }},
      {"at the process's end",
       [&](const std::string&, const std::string&) {
         EXPECT_TRUE(close_views_at_exit(slot_, access_, registry_, std::chrono::seconds(30)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = viewer_.open_secure_view(sealed.document_id, nullptr);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const std::string token = (*opened)["view_token"];
    const std::string session_id = (*opened)["session_id"];
    (void)serve_sealview_request(registry_, "/" + token + "/0");

    const json closed = offline.close_secure_view(token, nullptr);
    EXPECT_EQ(closed["pages_viewed"], 1);
    // After the failed close the view is gone, so no more pages are served, but its session is
    // remembered in two places: the list on disk and the registry's count of unreported closes.
    // Losing both would leave the server's session open with nothing to retry it.
    EXPECT_EQ(registry_.size(), 0u);
    EXPECT_EQ(session_status(session_id), "open");
    EXPECT_EQ(read_active_sessions(data_), std::vector<std::string>{session_id});
    EXPECT_EQ(registry_.unreported(), 1u);

    c.later(token, session_id);
    // The retry clears all three traces together: the open session at the server, the entry in the
    // list and the unreported close.
    EXPECT_EQ(session_status(session_id), "closed");
    EXPECT_TRUE(read_active_sessions(data_).empty());
    EXPECT_EQ(registry_.unreported(), 0u);
  }
}

// A close whose answer was lost: the server took it, so the close sent again is answered 409
// "이미 닫힌 세션". That answer ends the retries: the session leaves the list and the registry,
// and neither the process's end nor the next start sends it again.
TEST_F(SecureViewTest, AClosedSessionsRefusalOfARetriedCloseCountsAsTaken) {
  // Built like the viewer in the test before: same registry and data folder, but an address where
  // nothing listens, so its close stays unreported.
  BrokerSlot unreachable;
  auto state = testing::state_for("http://127.0.0.1:" + std::to_string(testing::closed_port()),
                                  device_, client_);
  state->data_dir = data_;
  unreachable.install(std::move(state));
  const SecureViewer offline(unreachable, access_, registry_);
  const SealResult sealed = seal("budget.pdf", budget_pdf());

  struct Case {
    const char* name;
    std::function<void(const std::string& token, const std::string& session_id)> retry;
  };
  const std::vector<Case> cases = {
      {"at the lease's end",
       [&](const std::string& token, const std::string& session_id) {
         viewer_.close_secure_view_at_expiry(token, session_id);
       }},
      {"at the process's end",
       [&](const std::string&, const std::string&) {
         EXPECT_TRUE(close_views_at_exit(slot_, access_, registry_, std::chrono::seconds(30)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = viewer_.open_secure_view(sealed.document_id, nullptr);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const std::string token = (*opened)["view_token"];
    const std::string session_id = (*opened)["session_id"];
    (void)offline.close_secure_view(token, nullptr);
    ASSERT_EQ(registry_.unreported(), 1u);
    // The close reached the server; only its answer went missing.
    ASSERT_TRUE(
        policy_post(*slot_.get().value(), "/v1/sessions/" + session_id + "/close", json::object())
            .ok());
    // Sends the second close by hand to pin the exact error text. The retry tells "already closed"
    // from other failures by this answer; if the server's wording changed, this line would fail
    // before the retries do.
    const auto again =
        policy_post(*slot_.get().value(), "/v1/sessions/" + session_id + "/close", json::object());
    ASSERT_FALSE(again.ok());
    ASSERT_EQ(again.error(), kSessionClosedAnswer);

    c.retry(token, session_id);
    // The refused retry has the same effect as an accepted one: nothing stays listed and nothing
    // stays unreported.
    EXPECT_TRUE(read_active_sessions(data_).empty());
    EXPECT_EQ(registry_.unreported(), 0u);
    EXPECT_EQ(session_status(session_id), "closed");
  }
  // Nothing is left for the process's end to send.
  EXPECT_TRUE(close_views_at_exit(slot_, access_, registry_, std::chrono::milliseconds(0)));
}

// The process ends with views open: each session is closed and struck from the list, so the
// documents open again at once; with nothing open there is nothing to wait for.
TEST_F(SecureViewTest, ViewsStillOpenWhenTheProcessEndsAreClosed) {
  // Two documents, so the end of the process has more than one session to close.
  const SealResult first = seal("budget.pdf", budget_pdf());
  const SealResult second = seal("forecast.pdf", budget_pdf());
  std::vector<std::string> sessions;
  for (const SealResult* sealed : {&first, &second}) {
    const auto opened = viewer_.open_secure_view(sealed->document_id, nullptr);
    ASSERT_TRUE(opened.ok()) << opened.error();
    sessions.push_back((*opened)["session_id"]);
  }
  ASSERT_EQ(read_active_sessions(data_).size(), 2u);

  // True means that the closes were finished within the bound; 30 seconds is an upper limit, not a
  // wait.
  EXPECT_TRUE(close_views_at_exit(slot_, access_, registry_, std::chrono::seconds(30)));
  EXPECT_EQ(registry_.size(), 0u);
  for (const std::string& id : sessions) EXPECT_EQ(session_status(id), "closed") << id;
  EXPECT_TRUE(read_active_sessions(data_).empty());
  // With a bound of 0 there is no time to wait at all, so true shows that no close was left over.
  EXPECT_TRUE(close_views_at_exit(slot_, access_, registry_, std::chrono::milliseconds(0)));

  // Opening the first document again shows that its old session no longer stands in the way of a
  // new lease.
  const auto again = viewer_.open_secure_view(first.document_id, nullptr);
  ASSERT_TRUE(again.ok()) << again.error();
  viewer_.close_secure_view((*again)["view_token"].get<std::string>(), nullptr);
}

// A server that takes the close and never answers holds the end no longer than the bound; the
// session then stays listed for the next start.
TEST_F(SecureViewTest, AServerThatDoesNotAnswerHoldsTheEndOnlyForTheBound) {
  // Optional so that the test can end the listener itself. While it lives, a request sent to it
  // hangs; reset() makes the pending close fail. The final wait on unreported() matters as well:
  // the close runs on after close_views_at_exit returned and still uses the local slot and
  // registry, so the test must not end before it does.
  std::optional<testing::SilentListener> silent(std::in_place);
  BrokerSlot slot;
  // An HttpClient of its own, so that the request left hanging does not involve the fixture's
  // client.
  auto state = testing::state_for(silent->base_url(), device_, std::make_shared<HttpClient>());
  state->data_dir = dir_ / "silent";
  fs::create_directories(state->data_dir);
  slot.install(std::move(state));
  ViewSessionRegistry registry;
  const std::string pdf = pages_pdf(1);
  // Registered directly, since this listener could never grant a lease. The expiry, 600 seconds
  // ahead, keeps the lease's end out of the test.
  ASSERT_TRUE(registry
                  .register_view_session("doc_silent", "sess_0123456789abcdef", pdf_bytes(pdf),
                                         "tile", "footer", UtcTime{UtcTime::now().seconds + 600, 0},
                                         {})
                  .ok());
  // open_secure_view would have listed the session; without it the entry has to be made by hand,
  // or there would be nothing to keep.
  remember_active_session(slot, "sess_0123456789abcdef");

  // False means that the close was still under way when the 200 milliseconds were over. The view
  // has left the registry all the same, and the entry on disk has not been struck.
  EXPECT_FALSE(close_views_at_exit(slot, access_, registry, std::chrono::milliseconds(200)));
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(read_active_sessions(dir_ / "silent"),
            std::vector<std::string>{"sess_0123456789abcdef"});
  // Refused at last, the close still under way ends before the slot goes; the session is still
  // open at the server, so it stays listed for the next start.
  silent.reset();
  // Within the client's own time-out, whatever the refusal does.
  EXPECT_TRUE(vantrope::testing::eventually([&] { return registry.unreported() == 1; },
                                            std::chrono::seconds(60)));
  EXPECT_EQ(read_active_sessions(dir_ / "silent"),
            std::vector<std::string>{"sess_0123456789abcdef"});
}

TEST(ViewSessionRegistry, RefusesWhatIsNotAViewablePdf) {
  ViewSessionRegistry registry;
  struct Case {
    std::string pdf;
    std::string error;
  };
  // The first two lack the %PDF mark, one being too short and one without the percent sign, and
  // get a fixed text. The others are real PDFs whose page count is refused and named in the error:
  // 0 and 2001 lie just outside, and 2000 is accepted below.
  const std::vector<Case> cases = {
      {"%PD", std::string(kNotViewable)},
      {"PDF-1.7 and more", std::string(kNotViewable)},
      {pages_pdf(2001), std::string(kPageCountOutOfRange) + "2001"},
      {test_pdf::document({}), std::string(kPageCountOutOfRange) + "0"},
  };
  // Counts the bytes of the UTF-8 message, so an edit that changes its length is noticed here.
  EXPECT_EQ(kNotViewable.size(), 161u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = registry.register_view_session("doc_a", "sess_a", pdf_bytes(c.pdf), "t", "f",
                                                  UtcTime::now(), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(registry.size(), 0u);
  // The expiry is the present moment and the registration still succeeds: a view's expiry is
  // checked when a page or a search is asked for.
  const auto most = registry.register_view_session("doc_a", "sess_a", pdf_bytes(pages_pdf(2000)),
                                                   "t", "f", UtcTime::now(), {});
  ASSERT_TRUE(most.ok()) << most.error();
  EXPECT_EQ(most->page_count, 2000);
}

TEST(ViewSessionRegistry, ExpiryCountersAndRemoval) {
  UtcTime now{1'800'000'000, 0};
  // The clock is passed in and reads now by reference, so assigning to now moves the registry's
  // time. now is declared first and outlives the registry.
  ViewSessionRegistry registry([&now] { return now; });
  const UtcTime expiry{1'800'000'300, 5};
  const auto view = registry.register_view_session("doc_a", "sess_a", pdf_bytes(pages_pdf(5)),
                                                   "tile", "footer", expiry, {});
  ASSERT_TRUE(view.ok()) << view.error();
  // The same document registered again gets a token of its own. This view is never removed, which
  // is why one is left at the end of the test.
  const auto twin = registry.register_view_session("doc_a", "sess_b", pdf_bytes(pages_pdf(5)),
                                                   "tile", "footer", expiry, {});
  ASSERT_TRUE(twin.ok());
  EXPECT_NE(view->view_token, twin->view_token);

  const std::string& token = view->view_token;
  // The counter takes distinct pages that were really rendered: 0, 4 and later 1 make 3. The
  // repeat of page 0, the absent page 5 and page 2 after the expiry add nothing.
  EXPECT_TRUE(registry.render_session_page(token, 0, 400).ok());
  EXPECT_TRUE(registry.render_session_page(token, 0, 400).ok());
  EXPECT_TRUE(registry.render_session_page(token, 4, 400).ok());
  EXPECT_EQ(registry.render_session_page(token, 5, 400).error(), kNoSuchPage);
  // A query too short fails and is not counted.
  EXPECT_FALSE(registry.search_view_session(token, "x").ok());
  EXPECT_TRUE(registry.search_view_session(token, "nothing").ok());
  // The expiry instant still belongs to the lease. One nanosecond later, at nanos 6 instead of 5
  // in the same second, pages and searches are refused, so the comparison has to include the
  // nanoseconds.
  now = expiry;
  EXPECT_TRUE(registry.render_session_page(token, 1, 400).ok()) << "at the instant itself";
  now.nanos += 1;
  EXPECT_EQ(registry.render_session_page(token, 2, 400).error(), kViewExpired);
  EXPECT_EQ(registry.search_view_session(token, "nothing").error(), kViewExpired);

  // An expired view stays registered until it is removed, so its counters can still be collected
  // and reported.
  const auto counters = registry.remove_view_session(token);
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->document_id, "doc_a");
  EXPECT_EQ(counters->session_id, "sess_a");
  EXPECT_EQ(counters->pages_viewed, 3u);
  EXPECT_EQ(counters->page_count, 5);
  EXPECT_EQ(counters->searches, 1u);
  EXPECT_FALSE(registry.remove_view_session(token).has_value());
  // Once removed, the token is unknown: the error is no longer kViewExpired, although the clock
  // still stands past the expiry.
  EXPECT_EQ(registry.render_session_page(token, 0, 400).error(), kNoViewSession);
  EXPECT_EQ(registry.size(), 1u);
}

// The view keeps its document open from registration to removal: every page and search comes
// out as the page engine makes it from the bytes, in any order and at any width.
TEST(ViewSessionRegistry, PagesAndSearchesComeFromTheKeptDocument) {
  namespace tp = vantrope::test_pdf;
  const std::string pdf = tp::document(
      {tp::page("0 0 612 792", tp::text_content({{72, 700, 24, "ledger one"}})),
       tp::page("0 0 595 842", tp::text_content({{72, 400, 24, "ledger two, ledger"}})),
       tp::page("0 0 612 792", tp::text_content({{300, 100, 24, "three"}}))});
  ViewSessionRegistry registry;
  const auto view = registry.register_view_session("doc_a", "sess_a", pdf_bytes(pdf), "tile",
                                                   "footer", UtcTime{4'000'000'000, 0}, {});
  ASSERT_TRUE(view.ok()) << view.error();
  // A view onto pdf, which has to live to the end of the test; the registry was given a copy of
  // its own by pdf_bytes.
  const ByteView bytes = as_bytes(pdf);
  // The order goes back and forth, with page 2 asked for twice and page 0 at two widths, so
  // anything an earlier rendering left behind in the kept document would show as a difference.
  for (const auto& [page, width] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{
           {2, 1200}, {0, 1200}, {2, 1200}, {1, 640}, {0, 2200}}) {
    const auto served = registry.render_session_page(view->view_token, page, width);
    // Renders from the bytes on each round with the same tile and footer, as the measure for the
    // kept document.
    const auto made = view::render_page(bytes, page, width, {"tile", "footer"});
    ASSERT_TRUE(served.ok() && made.ok()) << page;
    EXPECT_TRUE(*served == *made) << "page " << page << " at " << width;
  }
  const auto found = registry.search_view_session(view->view_token, "ledger");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->hits, *view::search_document(bytes, "ledger"));
  // One hit on the first page and two on the second; the third page has none.
  EXPECT_EQ(found->hits.size(), 3u);
  // Five renderings of three distinct pages count as 3.
  EXPECT_EQ(registry.remove_view_session(view->view_token)->pages_viewed, 3u);
}

TEST(ActiveSessions, RememberAndForgetRewriteTheWholeList) {
  TempDir dir{"vx-active-sessions"};
  BrokerSlot empty;
  // A slot without a state names no data folder, so the call does nothing and does not fail.
  remember_active_session(empty, "sess_a");
  EXPECT_FALSE(fs::exists(dir.path() / kActiveSessionsFile));

  BrokerSlot slot;
  auto state = std::make_unique<BrokerState>();
  state->data_dir = dir.path();
  slot.install(std::move(state));
  const fs::path file = dir.path() / kActiveSessionsFile;
  forget_active_session(slot, "sess_a");
  // Forgetting an id that was never listed still writes the file, as an empty array.
  EXPECT_EQ(read_text(file), "[]");
  // A list that cannot be parsed counts as empty and is replaced by the next change, so a damaged
  // file does not block new entries.
  write_bytes(file, to_bytes("{not json"));
  remember_active_session(slot, "sess_a");
  remember_active_session(slot, "sess_a");
  remember_active_session(slot, "sess_b");
  // Remembering an id twice lists it once, and the ids keep the order in which they were added.
  EXPECT_EQ(read_text(file), R"(["sess_a","sess_b"])");
  write_bytes(file, to_bytes(R"(["sess_a","sess_b","sess_a"])"));
  // Strikes every occurrence, so a list that came to hold an id twice does not keep one of them.
  forget_active_session(slot, "sess_a");
  EXPECT_EQ(read_text(file), R"(["sess_b"])");
}

// Views opened and closed at once (as at the process's end) each keep their own change.
TEST(ActiveSessions, ChangesMadeAtOnceAreAllKept) {
  // A change reads the list, edits it and rewrites the whole file. If two threads read the same
  // list before either wrote, one change would be lost and fewer than 16 ids would remain.
  TempDir dir{"vx-active-sessions"};
  BrokerSlot slot;
  auto state = std::make_unique<BrokerState>();
  state->data_dir = dir.path();
  slot.install(std::move(state));
  const auto at_once = [&](auto change) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] { change("sess_" + std::to_string(i)); });
    // The threads use change by reference, so they must be joined before it goes; joining also
    // makes the checks below see the finished file. i is captured by value, giving each thread its
    // own id.
    for (auto& thread : threads) thread.join();
  };
  at_once([&](const std::string& id) { remember_active_session(slot, id); });
  EXPECT_EQ(read_active_sessions(dir.path()).size(), 16u);
  at_once([&](const std::string& id) { forget_active_session(slot, id); });
  EXPECT_EQ(read_text(dir.path() / kActiveSessionsFile), "[]");
}

TEST(IdentityTexts, FallbacksAndTile) {
  // An empty slot has no device to name, which gives DEVICE=unknown.
  BrokerSlot empty;
  // With the variable unset the viewer's name comes from a fallback, so the line is checked from
  // DEVICE onwards and the name is left out.
  unsetenv("USERNAME");
  setenv("COMPUTERNAME", "PC-1", 1);
  EXPECT_NE(identity_line(empty, "sess_x").find(" | DEVICE=unknown | SESSION=sess_x | UTC="),
            std::string::npos);
  // Set but empty is not the same as unset: no fallback steps in, and VIEWER= stays blank.
  setenv("USERNAME", "", 1);
  const std::string line = identity_line(empty, "sess_0123456789abcdef");
  EXPECT_TRUE(line.starts_with("VIEWER= | PC=PC-1 | IP=")) << line;
  setenv("USERNAME", "kim", 1);
  // The tile shows what follows the underscore. An id without one is shown whole, and one that
  // ends in it leaves nothing after the slash.
  EXPECT_EQ(tile_text("sess_0123456789abcdef"), "kim / 0123456789abcdef");
  EXPECT_EQ(tile_text("plain"), "kim / plain");
  EXPECT_EQ(tile_text("ends_"), "kim / ");
}

}  // namespace
}  // namespace vantrope::desktop
