/*
 * Damages sealed documents, their sidecars, registry entries and packages one part at a time, and
 * compares the reasons the integrity checks give. A DocumentSealer makes a good document, a change
 * alters it in memory or on disk, and verify_sealed_document then returns its list of issues,
 * empty when all agrees. Received packages take another path: they are written, read back and
 * passed to check_received_package, which returns the digest or a single error. The last fixture
 * sends the issues to an embedded policy server and reads back the document's state and audit
 * events, which needs the document registered first.
 */
#include "integrity/local_integrity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "policy_fixture.hpp"
#include "sealed_documents.hpp"
#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/policy-server/text_bounds.hpp"
#include "vantrope/seal-core/vault_json.hpp"
#include "vantrope/support/utf8.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using testing::DocumentSealer;
using testing::SealedDocument;
using vantrope::testing::read_text;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;
using Json = nlohmann::json;

// The expected texts are written out here, so a changed wording in the checked code fails these
// tests.
const std::string kDigestIssue =
    "봉인 문서 다이제스트가 의미 저장소와 일치하지 않습니다(문서 또는 sidecar 변조)";
const std::string kIdIssue = "의미 저장소의 문서 ID가 일치하지 않습니다(sidecar 교체 의심)";
const std::string kNoCiphertext = "전체문서 암호문이 sidecar에 없습니다";
const std::string kShareDamaged = "배포용 패키지 키 조각이 손상되었습니다";
const std::string kMissingFile = "봉인 문서 파일이 없습니다";

// The character at `at` of `text` replaced by another one of the same class.
std::string changed_at(std::string text, std::size_t at) {
  // at() throws for a position outside the text. A failed find() passed in as npos therefore stops
  // the test instead of writing out of bounds.
  char& c = text.at(at);
  // The result differs from the old character in each case: 0 gives 1, a gives b, A gives B and
  // anything else gives 0. A lower-case hex digit stays one, so a changed digest or id keeps its
  // form: f becomes 0.
  c = c == '0' ? '1' : (c == 'a' ? 'b' : (c == 'A' ? 'B' : '0'));
  return text;
}
// The text must not be empty: size() - 1 would wrap round and at() would throw.
std::string changed_last(const std::string& text) { return changed_at(text, text.size() - 1); }

// Each test gets its own temporary directory. dir_ has to be declared before data_ and sealer_,
// whose initialisers use it.
class IntegrityTest : public ::testing::Test {
 protected:
  TempDir dir_{"vx-integrity"};
  fs::path data_ = dir_ / "data";
  DocumentSealer sealer_{data_, dir_.path()};
  const Bytes org_secret_ = Bytes(32, 7);

  std::vector<std::string> verify(const LocalDoc& entry) const {
    return verify_sealed_document(entry, org_secret_);
  }
};

TEST_F(IntegrityTest, DocumentsThatAgreeWithTheirSidecarsPass) {
  EXPECT_EQ(verify(sealer_.seal_full().entry), std::vector<std::string>{});
  EXPECT_EQ(verify(sealer_.seal_selective().entry), std::vector<std::string>{});
  // Affects what is sealed from here on; the two documents above cover the digest without a
  // secret.
  sealer_.use_hmac(org_secret_);
  const SealedDocument keyed = sealer_.seal_selective();
  EXPECT_EQ(keyed.vault.digest_algorithm, "hmac-sha256-v1");
  EXPECT_EQ(verify(keyed.entry), std::vector<std::string>{});
  // Only the device whose organisation secret made the digest can check it.
  EXPECT_EQ(verify_sealed_document(keyed.entry, Bytes(32, 8)),
            std::vector<std::string>{kDigestIssue});
}

// One change in the sealed part, the sidecar or the registry entry, and what the check lists.
TEST_F(IntegrityTest, OneChangeInEachPartGivesItsReasons) {
  using Change = std::function<void(SealedDocument&)>;
  // The sidecar rewritten after `edit`; with `redigest`, also the digest of the sealed part, so
  // that only the edit shows.
  const auto in_sidecar = [](std::function<void(core::VaultFile&)> edit) {
    // `edit` is captured by value because the returned Change is kept in the table and runs long
    // after this call has ended. The edit stays in doc.vault, where the loop later finds a changed
    // token.
    return Change([edit](SealedDocument& doc) {
      edit(doc.vault);
      testing::write_parts(doc);
    });
  };
  // The sealed DOCX's document part rewritten by `edit`; with `redigest` the sidecar records
  // the new part's digest, so that only the edit itself shows.
  const auto sealed_xml_edit =
      [this](bool redigest, std::function<std::string(std::string, const SealedDocument&)> edit) {
        return Change([this, redigest, edit](SealedDocument& doc) {
          // Reads the XML out of the sealed DOCX, lets `edit` change it and packs it again, so the
          // result is still a readable DOCX and the check gets as far as the tokens.
          const std::string xml =
              testing::must(formats::read_document_xml(as_bytes(doc.sealed)), "document.xml");
          const Bytes docx =
              testing::must(formats::replace_document_xml(as_bytes(doc.sealed), edit(xml, doc)),
                            "replace_document_xml");
          doc.sealed.assign(docx.begin(), docx.end());
          // Comes after the new bytes are in doc.sealed and before the parts are written; in
          // another order the sidecar on disk would hold the digest of the old part.
          if (redigest) sealer_.record_digest(doc);
          testing::write_parts(doc);
        });
      };
  // One damaged document. `selective` picks the kind of sealing, and `issues` is the complete list
  // in the order the check must give it.
  struct Case {
    std::string name;
    bool selective;
    Change change;
    std::vector<std::string> issues;  // {0} and {1} stand for the tokens, {0*} for the changed one
  };
  // A row with one reason also shows that the damage sets off no other check. Rows that touch
  // tokens or their bindings use a selective document, since they need its atoms.
  const std::vector<Case> cases = {
      {"sealed part: one byte",
       false,
       [](SealedDocument& d) { write_bytes(d.entry.sealed_path, changed_at(d.sealed, 3)); },
       {kDigestIssue}},
      {"sealed part: one byte of a selective DOCX's text",
       true,
       sealed_xml_edit(false,
                       [](std::string xml, const SealedDocument&) {
                         // Account becomes Bccount: the XML stays well formed and the tokens stay
                         // in place, so only the digest shows the change.
                         return changed_at(xml, xml.find("Account"));
                       }),
       {kDigestIssue}},
      {"sealed part: the last tag moved to the end of the text",
       true,
       sealed_xml_edit(true,
                       [](std::string xml, const SealedDocument& d) {
                         // The tag is cut out and put back right after "Closing line", which has
                         // 12 characters. The token is still in the text and the digest is
                         // recorded again, so the location binding is what no longer fits.
                         const std::string tag = "[" + d.vault.atoms[1].token + "]";
                         xml.erase(xml.find(tag), tag.size());
                         xml.insert(xml.find("Closing line") + 12, tag);
                         return xml;
                       }),
       {"토큰 [{1}]의 위치 바인딩이 불일치합니다(토큰 이동 의심)"}},
      {"sealed part and sidecar both gone",
       false,
       [](SealedDocument& d) {
         // With both files gone only the sealed part is named, so its absence ends the check
         // before the sidecar is reported.
         fs::remove(d.entry.sealed_path);
         fs::remove(d.entry.vault_path);
       },
       {kMissingFile}},
      {"sidecar: one byte of the digest",
       false,
       in_sidecar([](core::VaultFile& v) {
         v.sealed_document_digest = changed_last(v.sealed_document_digest);
       }),
       {kDigestIssue}},
      {"sidecar: one byte of the document id",
       false,
       in_sidecar([](core::VaultFile& v) { v.document_id = changed_last(v.document_id); }),
       {kIdIssue}},
      {"sidecar: another id and another digest, in that order of finding",
       false,
       in_sidecar([](core::VaultFile& v) {
         // The id is changed first but the digest reason is expected first: the list follows the
         // order of the checks.
         v.document_id = changed_last(v.document_id);
         v.sealed_document_digest = changed_at(v.sealed_document_digest, 0);
       }),
       {kDigestIssue, kIdIssue}},
      {"sidecar: no rendition and an empty share",
       false,
       in_sidecar([](core::VaultFile& v) {
         // Two faults that do not hide each other: the missing rendition does not stop the check
         // of the share.
         v.encrypted_document.reset();
         v.package_key_share_b64.clear();
       }),
       {kNoCiphertext, kShareDamaged}},
      {"sidecar: one byte of the share breaks its base64",
       false,
       in_sidecar([](core::VaultFile& v) {
         v.package_key_share_b64[v.package_key_share_b64.size() - 1] = 'A';
       }),
       {kShareDamaged}},
      {"sidecar: a share of 33 bytes",
       false,
       in_sidecar(
           [](core::VaultFile& v) { v.package_key_share_b64 = base64_encode(Bytes(33, 1)); }),
       {kShareDamaged}},
      {"sidecar: one byte of a location binding",
       true,
       in_sidecar([](core::VaultFile& v) {
         // Here the token stays and the recorded binding changes, the reverse of the moved tag
         // above, and the reason is the same.
         v.atoms[1].location_binding = changed_last(v.atoms[1].location_binding);
       }),
       {"토큰 [{1}]의 위치 바인딩이 불일치합니다(토큰 이동 의심)"}},
      {"sidecar: one byte of a token, which the text no longer holds",
       true,
       in_sidecar([](core::VaultFile& v) { v.atoms[0].token = changed_last(v.atoms[0].token); }),
       {"무결성 불일치(TAMPERED): 봉인 토큰 [{0*}]이 문서에서 발견되지 않습니다"}},
      {"registry entry: one byte of the document id",
       false,
       [](SealedDocument& d) { d.entry.document_id = changed_last(d.entry.document_id); },
       {kIdIssue}},
      {"registry entry: one byte of the sealed path",
       false,
       [](SealedDocument& d) { d.entry.sealed_path = changed_last(d.entry.sealed_path); },
       {kMissingFile}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealed anew for each row, because the changes rewrite or remove the files.
    SealedDocument doc = c.selective ? sealer_.seal_selective() : sealer_.seal_full();
    // Copied before the change, so that {1} still gives the token as sealed even if the row alters
    // the sidecar's.
    const std::vector<core::VaultAtom> atoms = doc.vault.atoms;
    c.change(doc);
    std::vector<std::string> expected;
    // A copy of the pattern, since the marks are replaced in place and the table is const.
    for (std::string issue : c.issues) {
      for (std::size_t i = 0; i < atoms.size(); ++i) {
        const std::string mark = "{" + std::to_string(i) + "}";
        const std::string changed_mark = "{" + std::to_string(i) + "*}";
        // {0*} takes the token from the changed sidecar, {0} the one from the copy. A row that
        // alters token 0 expects the altered text, because that is what the check looks for and
        // does not find. The star keeps the two marks from matching each other.
        if (const auto at = issue.find(changed_mark); at != std::string::npos)
          issue.replace(at, changed_mark.size(), doc.vault.atoms[i].token);
        if (const auto at = issue.find(mark); at != std::string::npos)
          issue.replace(at, mark.size(), atoms[i].token);
      }
      expected.push_back(std::move(issue));
    }
    // Compares the whole list, so an extra, missing or reordered reason fails the row.
    EXPECT_EQ(verify(doc.entry), expected);
  }
}

TEST_F(IntegrityTest, AnUnreadableSidecarOrSealedPartEndsTheCheckWithItsOwnReason) {
  SealedDocument doc = sealer_.seal_full();
  // One byte that makes the sidecar no JSON.
  std::string text = read_text(doc.entry.vault_path);
  // The opening brace of the object becomes a bracket, and the name and colon that follow cannot
  // stand in an array.
  text[0] = '[';
  write_bytes(doc.entry.vault_path, text);
  const auto broken = verify(doc.entry);
  // Ends the test here if the list is empty, because the next line reads its first element. Only
  // the start of the reason is compared, as the rest is the parser's own message.
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].starts_with("의미 저장소(sidecar) 오류: 직렬화 오류: ")) << broken[0];

  fs::remove(doc.entry.vault_path);
  EXPECT_EQ(verify(doc.entry),
            std::vector<std::string>{"의미 저장소(sidecar) 오류: 형식 오류: 의미 저장소(sidecar)를 "
                                     "찾을 수 없습니다: " +
                                     doc.entry.vault_path +
                                     " — sidecar 없이 복원은 불가능합니다(설계 §8.3)"});

  // A selective sealed part that no longer parses, its digest recorded again.
  SealedDocument selective = sealer_.seal_selective();
  // Begins with the letters of a zip file but is none. With the digest recorded again, the digest
  // check passes and the parser has to refuse.
  selective.sealed = "PK not a zip";
  sealer_.record_digest(selective);
  testing::write_parts(selective);
  EXPECT_EQ(verify(selective.entry), std::vector<std::string>{"봉인 문서 파싱 실패"});
  // ... and one whose digest is wrong too keeps the digest reason first.
  write_bytes(selective.entry.sealed_path, "PK not a zip, changed");
  EXPECT_EQ(verify(selective.entry),
            (std::vector<std::string>{kDigestIssue, "봉인 문서 파싱 실패"}));

  // An unsupported extension gives only the kind's error, whatever else is wrong.
  SealedDocument sheet = sealer_.seal_selective();
  const fs::path renamed = fs::path(sheet.entry.sealed_path).replace_extension(".txt");
  // The copy also has a changed byte, which would give the digest reason if the check went on past
  // the file's kind.
  write_bytes(renamed, changed_at(sheet.sealed, 40));
  sheet.entry.sealed_path = renamed.string();
  EXPECT_EQ(verify(sheet.entry), std::vector<std::string>{std::string(kUnsupportedFormat)});
}

// A received package made with the package writer from parts of which one was changed.
TEST_F(IntegrityTest, AReceivedPackageIsCheckedUpToItsFirstFault) {
  // The address a package's manifest must name to be accepted. The rows show that slashes at the
  // end do not count, while the case of the letters does.
  const std::string cloud(cloud_base_url());
  using Change = std::function<void(SealedDocument&)>;
  struct Case {
    std::string name;
    Change change;
    std::string failure;  // empty: accepted
  };
  const std::string untrusted = "신뢰할 수 없는 정책 서버를 가리키는 .vxseal 파일입니다";
  const std::string not_distributable =
      "이 문서는 배포형 봉인 패키지가 아닙니다. 발신자가 최신 앱으로 다시 봉인해야 합니다.";
  const std::string failed = ".vxseal 파일의 무결성 검증에 실패했습니다";
  const std::vector<Case> cases = {
      {"as sealed", [](SealedDocument&) {}, ""},
      {"server URL with a trailing /",
       [&](SealedDocument& d) { d.manifest.policy_server_url += "/"; }, ""},
      {"server URL with //", [&](SealedDocument& d) { d.manifest.policy_server_url += "//"; }, ""},
      {"manifest: server URL in capitals",
       [&](SealedDocument& d) { d.manifest.policy_server_url = "HTTP" + cloud.substr(4); },
       untrusted},
      {"manifest: one byte of the server URL",
       [&](SealedDocument& d) { d.manifest.policy_server_url = changed_last(cloud); }, untrusted},
      {"manifest: one byte of the document id",
       [](SealedDocument& d) { d.manifest.document_id = changed_last(d.manifest.document_id); },
       ".vxseal manifest와 암호화 저장소의 문서 ID가 다릅니다"},
      {"manifest: one byte of the digest",
       [](SealedDocument& d) {
         // Only the manifest's digest changes. The sidecar still agrees with the sealed part, so
         // the refusal shows that the manifest is compared too.
         d.manifest.sealed_document_digest = changed_last(d.manifest.sealed_document_digest);
       },
       failed},
      {"sidecar: schema 1, before the digest algorithm is looked at",
       [](SealedDocument& d) {
         // Both faults have their own text further down, and the schema's is expected, which fixes
         // the order of the two checks.
         d.vault.schema = 1;
         d.vault.digest_algorithm = "hmac-sha256-v1";
       },
       not_distributable},
      {"sidecar: an empty share", [](SealedDocument& d) { d.vault.package_key_share_b64.clear(); },
       not_distributable},
      {"sidecar: a keyed digest",
       [](SealedDocument& d) { d.vault.digest_algorithm = "hmac-sha256-v1"; },
       "수신 장치에서 검증할 수 없는 구형 다이제스트입니다"},
      {"sidecar: one byte of the digest",
       [](SealedDocument& d) {
         // The manifest and the sealed part still agree with each other here; the sidecar alone
         // differs.
         d.vault.sealed_document_digest = changed_at(d.vault.sealed_document_digest, 10);
       },
       failed},
      {"sealed entry: one byte", [](SealedDocument& d) { d.sealed = changed_at(d.sealed, 5); },
       failed},
  };
  // Runs the table for both kinds of sealing, since the expected result does not depend on the
  // kind.
  for (const bool selective : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (selective ? " (selective)" : " (whole document)"));
      SealedDocument doc = selective ? sealer_.seal_selective() : sealer_.seal_full();
      // Kept from before the change, as an accepted package must return the digest it was sealed
      // with.
      const std::string digest = doc.vault.sealed_document_digest;
      c.change(doc);
      const fs::path path = dir_ / "received.vxseal";
      testing::write_package_file(doc, path);
      // The change goes through the package writer and reader, so the check sees what a receiver
      // would read from the file. Both reads must succeed: the faults in the table are for the
      // check to find, not for the reader.
      const core::SealedPackage package = testing::must(core::read_package(path), "read_package");
      const core::VaultFile vault =
          testing::must(core::vault_from_json(as_text(package.atoms)), "vault_from_json");
      const auto checked =
          check_received_package(package.manifest, vault, package.sealed_document, cloud);
      if (c.failure.empty()) {
        // Stops before the digest is read from a result that holds an error.
        ASSERT_TRUE(checked.ok()) << checked.error();
        EXPECT_EQ(*checked, digest);
      } else {
        EXPECT_EQ(checked.error(), c.failure);
      }
    }
  }
}

// The separator stands only between reasons, so no reasons give an empty text and a single one
// stays as it is.
TEST(IntegrityReasons, AreJoinedWithASlashBetweenBlanks) {
  EXPECT_EQ(join_issues({}), "");
  EXPECT_EQ(join_issues({"a"}), "a");
  EXPECT_EQ(join_issues({"a", "b", "c"}), "a / b / c");
  EXPECT_EQ(tamper_report_path("doc_0123456789abcdef").value(),
            "/v1/documents/doc_0123456789abcdef/report-tamper");
}

TEST(IntegrityReasons, TheOrganisationSecretIsTheBrokerStates) {
  // This test sets up no broker, so the missing state is reported and the empty entry is not
  // looked at for a reason of its own.
  EXPECT_EQ(verify_local_document(LocalDoc{}).error(),
            "브로커가 아직 초기화되지 않았습니다. 잠시 후 다시 시도하세요.");
}

// The failed check reported to the real embedded policy server.
class TamperReport : public IntegrityTest {
 protected:
  // The order of declaration matters: registering the device needs the server and the client, and
  // the state needs all three.
  testing::EmbeddedServer server_;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
  testing::RegisteredDevice device_ =
      testing::register_device(*client_, server_.base_url(), "PC-1");
  std::unique_ptr<BrokerState> state_ = testing::state_for(server_.base_url(), device_, client_);

  // The server has to know the document before it can report a state for it or take a report on
  // it. The digest sent is the one in doc.vault, so call this before changing the document.
  void register_document(const SealedDocument& doc) {
    const Json body = {{"document_id", doc.entry.document_id},
                       {"label", doc.entry.label},
                       {"sealed_document_digest", doc.vault.sealed_document_digest},
                       {"k_policy_b64", base64_encode(Bytes(32, 9))},
                       {"groups", Json::array()},
                       {"policy",
                        {{"human_view_allowed", true},
                         {"ai_allowed", false},
                         {"post_ai_state", "LOCKED"},
                         {"lease_seconds", 300},
                         {"progressive_disclosure", false}}}};
    const auto registered = policy_post(*state_, "/v1/documents/register", body);
    ASSERT_TRUE(registered.ok()) << registered.error();
  }
  // value() throws when the request failed, so a lost answer fails the test instead of passing for
  // some state.
  std::string server_state(const std::string& id) const {
    return policy_get(*state_, "/v1/documents/" + id).value()["state"];
  }
};

TEST_F(TamperReport, AFailedCheckMarksTheDocumentTamperedWithEveryReason) {
  SealedDocument doc = sealer_.seal_full();
  register_document(doc);
  // Shows the state before the report, so that TAMPERED below can only come from the report.
  EXPECT_EQ(server_state(doc.entry.document_id), "LOCKED");
  doc.vault.encrypted_document.reset();
  testing::write_parts(doc);
  // Must follow write_parts, which would otherwise write the good sealed part over the damaged
  // one.
  write_bytes(doc.entry.sealed_path, changed_at(doc.sealed, 0));
  const std::vector<std::string> issues = verify(doc.entry);
  ASSERT_EQ(issues, (std::vector<std::string>{kDigestIssue, kNoCiphertext}));

  ASSERT_TRUE(report_tamper(*state_, doc.entry.document_id, issues).ok());
  EXPECT_EQ(server_state(doc.entry.document_id), "TAMPERED");
  const Json audit = policy_get(*state_, "/v1/audit?document_id=" + doc.entry.document_id).value();
  std::vector<std::string> details;
  // The document's history holds other events too, such as its registration, so they are filtered
  // by name. Comparing the whole list afterwards also shows that one report leaves one event.
  for (const Json& event : audit["events"])
    if (event["event"] == "tamper_reported") details.push_back(event["detail"]);
  // Both reasons reach the server in a single detail, joined in the order the check found them.
  EXPECT_EQ(details, std::vector<std::string>{kDigestIssue + " / " + kNoCiphertext});
}

// More issues than the server keeps of a report: the report is cut to what it keeps, and the
// document is marked all the same.
TEST_F(TamperReport, AReportLongerThanTheServerKeepsStillMarksTheDocument) {
  SealedDocument doc = sealer_.seal_full();
  register_document(doc);
  const std::vector<std::string> issues(1000, kDigestIssue);
  const std::string joined = join_issues(issues);
  // Guards the test itself: with a larger limit on the server the list would have to grow too.
  ASSERT_GT(joined.size(), policy::bounds::kTamperDetailChars);

  ASSERT_TRUE(report_tamper(*state_, doc.entry.document_id, issues).ok());
  EXPECT_EQ(server_state(doc.entry.document_id), "TAMPERED");
  const Json audit = policy_get(*state_, "/v1/audit?document_id=" + doc.entry.document_id).value();
  // Asserted before events[1] is read, the report being the second event after the registration.
  ASSERT_EQ(audit["events"].size(), 2u);
  const std::string detail = audit["events"][1]["detail"];
  // The limit counts characters, not bytes, and includes the closing ellipsis: for a limit of N, N
  // - 1 characters of the joined text remain.
  EXPECT_EQ(utf8::scalar_count(detail), policy::bounds::kTamperDetailChars);
  ASSERT_TRUE(detail.ends_with("…"));
  // The ellipsis takes several bytes in UTF-8, so its byte length is taken off before the rest is
  // compared with the start of the full text.
  EXPECT_TRUE(joined.starts_with(detail.substr(0, detail.size() - std::string("…").size())));
  // What is short enough goes as it is.
  const std::string two = join_issues({kDigestIssue, kNoCiphertext});
  EXPECT_EQ(tamper_report_body(two), Json({{"detail", two}}));
}

TEST_F(TamperReport, AnUnreachableServerIsNoFailureAndAHostileIdSendsNothing) {
  testing::RegisteredDevice nobody = device_;
  const auto unreachable = testing::state_for(
      "http://127.0.0.1:" + std::to_string(testing::closed_port()), nobody, client_);
  // A report that cannot be delivered counts as success, so a caller cannot tell from ok() that
  // the server got it.
  EXPECT_TRUE(report_tamper(*unreachable, "doc_0123456789abcdef", {kDigestIssue}).ok());

  // Answers each request with success and records it, so a request sent for a bad id would show.
  testing::ScriptedServer scripted(200, "application/json", R"({"ok":true})");
  const auto watched = testing::state_for(scripted.base_url(), device_, client_);
  // Put into the path unchecked, these ids would leave the document's own address, by dots and
  // slashes, by a query or by an escaped slash. The empty one would leave a gap in it.
  for (const std::string id : {"", "..", "../org", "doc_0123456789abcdef/../../org",
                               "doc_0123456789abcdef?x=1", "doc_0123456789abcdef%2F"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(report_tamper(*watched, id, {kDigestIssue}).error(),
              "문서 ID가 올바르지 않습니다(doc_ 뒤에 소문자 16진수 16자리여야 합니다)");
  }
  EXPECT_TRUE(scripted.requests().empty());
  // A valid id through the same server does get recorded, which shows that the empty list above
  // means nothing was sent.
  ASSERT_TRUE(report_tamper(*watched, "doc_0123456789abcdef", {"a", "b"}).ok());
  ASSERT_EQ(scripted.requests().size(), 1u);
  EXPECT_EQ(scripted.requests()[0].target, "/v1/documents/doc_0123456789abcdef/report-tamper");
  EXPECT_EQ(scripted.requests()[0].body, R"({"detail":"a / b"})");
}

}  // namespace
}  // namespace vantrope::desktop
