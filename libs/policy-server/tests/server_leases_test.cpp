// Leases: the order of refusals, the signed bytes, the wrapped key share.
#include <openssl/evp.h>

#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "test_client.hpp"

namespace vantrope::policy::testing {
namespace {

bool verify_ed25519(const Bytes& public_key, std::string_view message, const Bytes& signature) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// AES-256-GCM open of nonce | ciphertext | tag; nothing when it does not authenticate.
std::optional<Bytes> unwrap(const Bytes& key, const Bytes& wrapped, std::string_view aad) {
  if (wrapped.size() < 28) return std::nullopt;
  const std::size_t n = wrapped.size() - 28;
  Bytes out(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), wrapped.data()) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &len, wrapped.data() + 12, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<std::uint8_t*>(wrapped.data() + 12 + n)) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

Bytes sha256_of(std::string_view text) {
  Bytes digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

struct LeaseFixture : ::testing::Test {
  LeaseFixture() : client(server.client()) {
    device = client.register_device("viewer");
    register_doc("doc_1");
  }
  void register_doc(const std::string& id, nlohmann::json body = {}) {
    if (body.is_null()) body = document_body(id);
    const Reply reply = client.post("/v1/documents/register", body.dump(), &device);
    ASSERT_EQ(reply.status, 200u) << reply.body;
  }
  Reply lease(const std::string& id, std::string body = R"({"purpose":"human_view"})") {
    return client.post("/v1/documents/" + id + "/leases", std::move(body), &device);
  }
  std::size_t stored_leases() {
    StoreLock lock(server.state());
    return lock->leases.size();
  }

  TestServer server;
  Client client;
  Device device;
};

TEST_F(LeaseFixture, LeaseVerifiesWithTheHealthKeyAndItsShareUnwraps) {
  const Bytes public_key =
      base64_decode(client.get("/v1/health").json()["server_pubkey_b64"].get<std::string>())
          .value();
  const Reply reply = lease("doc_1", R"({"purpose":"human_view","connector_id":"abc"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto answer = reply.json();
  EXPECT_EQ(answer.size(), 4u);

  const Bytes bytes = base64_decode(answer["lease_bytes_b64"].get<std::string>()).value();
  const Bytes signature = base64_decode(answer["signature_b64"].get<std::string>()).value();
  EXPECT_EQ(answer["signature_b64"].get<std::string>().size(), 88u);
  EXPECT_TRUE(verify_ed25519(public_key, as_text(bytes), signature));
  Bytes altered = bytes;
  altered.back() = ' ';
  EXPECT_FALSE(verify_ed25519(public_key, as_text(altered), signature));

  // The signed bytes and the answer's object hold the same values, in declared order.
  const auto& value = answer["lease"];
  const std::string text(as_text(bytes));
  EXPECT_EQ(nlohmann::json::parse(text), value);
  EXPECT_EQ(text.rfind("{\"lease_id\":\"", 0), 0u);
  EXPECT_NE(
      text.find("\"purpose\":\"human_view\",\"ai_connector_id\":\"abc\",\"allowed_groups\":[1,2],"),
      std::string::npos);
  EXPECT_TRUE(
      std::regex_match(value["lease_id"].get<std::string>(), std::regex("lease_[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(value["nonce"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(value["document_id"], "doc_1");
  EXPECT_EQ(value["device_id"], device.id);
  EXPECT_EQ(value["max_sessions"], 1);
  EXPECT_EQ(value["policy_version"], 1);
  const UtcTime not_before = parse_rfc3339(value["not_before"].get<std::string>()).value();
  const UtcTime expires_at = parse_rfc3339(value["expires_at"].get<std::string>()).value();
  EXPECT_EQ(expires_at.seconds - not_before.seconds, 300);
  EXPECT_EQ(expires_at.nanos, not_before.nanos);

  const Bytes wrapped = base64_decode(answer["wrapped_k_policy_b64"].get<std::string>()).value();
  const auto share =
      unwrap(sha256_of(device.secret), wrapped, value["lease_id"].get<std::string>());
  ASSERT_TRUE(share.has_value());
  EXPECT_EQ(*share, base64_decode("AAECAwQFBgcICQoLDA0ODw==").value());
  // Bound to this lease and keyed with the hash of the secret's text.
  EXPECT_FALSE(unwrap(sha256_of(device.secret), wrapped, "lease_0000000000000000").has_value());
  EXPECT_FALSE(unwrap(sha256_of(as_text(hex_decode(device.secret).value())), wrapped,
                      value["lease_id"].get<std::string>())
                   .has_value());

  // Stored as issued, unused; audited with the expiry in the detail form.
  {
    StoreLock lock(server.state());
    const LeaseRec& rec = lock->leases.at(value["lease_id"].get<std::string>());
    EXPECT_EQ(lease_to_json_bytes(rec.lease), text);
    EXPECT_EQ(rec.used_sessions, 0u);
    EXPECT_EQ(rec.issued_at, not_before);
  }
  const auto line = audit_lines(server.folder()).back();
  EXPECT_EQ(line["event"], "lease_issued_human");
  EXPECT_EQ(line["document_id"], "doc_1");
  EXPECT_EQ(line["device_id"], device.id);
  const std::string detail = line["detail"];
  EXPECT_EQ(
      detail.rfind("lease=" + value["lease_id"].get<std::string>() + " purpose=human_view expires=",
                   0),
      0u);
  EXPECT_TRUE(std::regex_search(
      detail, std::regex(" expires=\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}(\\.\\d+)? UTC$")));
}

TEST_F(LeaseFixture, RefusalsComeInTheirOrder) {
  const std::string share = "AAECAwQFBgcICQoLDA0ODw==";
  struct Case {
    std::string name;
    std::string state;
    bool human_view;
    std::optional<std::string> share;
    std::string purpose;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases{
      {"revoked wins over the purpose", "REVOKED", false, std::nullopt, "other", 403,
       "관리자가 철회한 문서입니다(REVOKED)."},
      {"open for a person", "OPEN_HUMAN", false, std::nullopt, "ai_process", 409,
       "다른 세션이 열려 있습니다."},
      {"open for AI", "OPEN_AI", true, share, "human_view", 409, "다른 세션이 열려 있습니다."},
      {"tampered wins over the policy", "TAMPERED", false, std::nullopt, "human_view", 403,
       "무결성 불일치가 보고된 문서입니다(TAMPERED)."},
      {"destroyed key", "DESTROYED_KEY", true, std::nullopt, "human_view", 403,
       "서버 키 조각이 영구 폐기되었습니다(DESTROYED_KEY). 복원이 불가능합니다."},
      {"AI purpose", "LOCKED", false, std::nullopt, "ai_process", 403,
       "Human-only 정책: AI 처리 목적의 키 복원은 허용되지 않습니다."},
      {"purpose in another case", "LOCKED", false, share, "Human_view", 400, "알 수 없는 purpose"},
      {"purpose with a trailing blank", "LOCKED", true, share, "human_view ", 400,
       "알 수 없는 purpose"},
      {"policy forbids viewing", "locked", false, std::nullopt, "human_view", 403,
       "정책상 사람 열람이 허용되지 않습니다."},
      {"unknown state text", "locked", true, std::nullopt, "human_view", 403,
       "현재 상태에서 사람 열람이 불가합니다."},
      {"no key share", "LOCKED", true, std::nullopt, "human_view", 403,
       "서버 키 조각이 존재하지 않습니다"},
      {"share without padding", "LOCKED", true, "AAECAw", "human_view", 500, "키 조각 손상"},
      {"share with a line break", "LOCKED", true, "AAEC\nAwQF", "human_view", 500, "키 조각 손상"},
      {"sealed", "SEALED", true, share, "human_view", 200, ""},
      {"consumed", "CONSUMED", true, share, "human_view", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_store(server.state(), [&](Store& store) {
      DocRec& doc = store.documents.at("doc_1");
      doc.state = c.state;
      doc.policy.human_view_allowed = c.human_view;
      doc.k_policy_b64 = c.share;
    });
    const std::size_t leases_before = stored_leases();
    const std::size_t lines_before = audit_lines(server.folder()).size();
    const Reply reply = lease("doc_1", nlohmann::json({{"purpose", c.purpose}}).dump());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.error(), c.error);
    if (c.status != 200) {
      EXPECT_EQ(stored_leases(), leases_before);
      EXPECT_EQ(audit_lines(server.folder()).size(), lines_before);
    }
  }
  const Reply unknown = lease("doc_2");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.error(), "등록되지 않은 문서");
}

TEST_F(LeaseFixture, EmptyShareWrapsToNonceAndTagOnly) {
  register_doc("doc_empty", document_body("doc_empty", ""));
  const Reply reply = lease("doc_empty");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.json()["wrapped_k_policy_b64"].get<std::string>().size(), 40u);
}

TEST_F(LeaseFixture, LeaseSecondsBeyondTheTimeRangeAreRefusedAndTheStoreStaysUsable) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (const std::int64_t seconds : {max, -max - 1, max / 1000}) {
    SCOPED_TRACE(seconds);
    auto body = document_body("doc_far_" + std::to_string(seconds));
    body["policy"]["lease_seconds"] = seconds;
    register_doc(body["document_id"], body);
    const Reply reply = lease(body["document_id"]);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.error(), "허가증 유효 기간이 표현할 수 있는 범위를 벗어났습니다");
  }
  // A year beyond 9999 is still a time the store holds, and is written with its sign.
  auto body = document_body("doc_later");
  body["policy"]["lease_seconds"] = std::int64_t{10000} * 366 * 86400;
  register_doc("doc_later", body);
  const Reply later = lease("doc_later");
  ASSERT_EQ(later.status, 200u) << later.body;
  EXPECT_EQ(later.json()["lease"]["expires_at"].get<std::string>().front(), '+');

  EXPECT_EQ(lease("doc_1").status, 200u);
  server.restart();
  StoreLock lock(server.state());
  EXPECT_EQ(lock->leases.size(), 2u);
  EXPECT_EQ(lock->documents.size(), 5u);
}

TEST_F(LeaseFixture, SecondLeaseLeavesTheFirstValid) {
  const Reply first = lease("doc_1");
  const Reply second = lease("doc_1");
  ASSERT_EQ(first.status, 200u);
  ASSERT_EQ(second.status, 200u);
  EXPECT_NE(first.json()["lease"]["lease_id"], second.json()["lease"]["lease_id"]);
  EXPECT_NE(first.json()["lease"]["nonce"], second.json()["lease"]["nonce"]);
  EXPECT_EQ(stored_leases(), 2u);
  const std::string id = first.json()["lease"]["lease_id"];
  EXPECT_EQ(client
                .post("/v1/sessions/s1/open",
                      nlohmann::json({{"lease_id", id}, {"purpose", "human_view"}}).dump(), &device)
                .status,
            200u);
}

}  // namespace
}  // namespace vantrope::policy::testing
