/*
 * Checks that a signed lease is accepted or refused by verify_lease_permit, with leases signed
 * here and with one issued by an embedded policy server. lease_text builds the JSON text,
 * LicensePermit's answer signs exactly those bytes and wraps them in base64, and verify passes the
 * result on with a fixed document, purpose, device and time. Each refusal is compared by its full
 * error text, so the tables fix the order of the checks as well as their outcome. The last fixture
 * registers a document first and then asks the server for a lease on it, so the same check also
 * runs on bytes that were not made here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "policy_client/lease_permit.hpp"
#include "policy_fixture.hpp"
#include "vantrope/policy-server/server.hpp"

namespace vantrope::desktop {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The decoded result is dereferenced unchecked, so pass only well-formed hex literals.
Bytes hex(std::string_view text) { return *hex_decode(text); }

// An encoding holds y as 255 bits, low byte first, and the sign of x in the top bit of the last
// byte. The refused rows cover the separate ways to fail: y has no matching x, x = 0 is marked
// odd, or y is not below p = 2^255 - 19. The low byte of p is 256 - 19 = 237 = 0xed, so the row
// starting with ec is p - 1 and the one starting with ed is p itself.
TEST(Ed25519Point, OnlyEncodingsOfCurvePointsAreKeys) {
  // Decided offline with the curve equation x^2 = (y^2 - 1) / (d y^2 + 1) mod 2^255 - 19.
  const struct {
    std::string_view encoded;
    bool point;
  } cases[] = {
      // Public keys of RFC 8032's test vectors.
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", true},
      {"0300000000000000000000000000000000000000000000000000000000000000", true},   // y = 3
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // y = 1, x = 0
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = p - 1
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2
      {"0700000000000000000000000000000000000000000000000000000000000000", false},  // y = 7
      {"0b00000000000000000000000000000000000000000000000000000000000000", false},  // y = 11
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0, odd
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // y > p
  };
  for (const auto& c : cases) EXPECT_EQ(is_ed25519_point(hex(c.encoded)), c.point) << c.encoded;
  // 31 bytes and no bytes: a wrong length has to give false, not a read past the end.
  EXPECT_FALSE(is_ed25519_point(Bytes(31, 0x03)));
  EXPECT_FALSE(is_ed25519_point(Bytes{}));
}

constexpr std::string_view kDocument = "doc_0123456789abcdef";
constexpr std::string_view kDevice = "dev_1";
// Nine fractional digits, so that the expiry test can tell instants one nanosecond apart.
constexpr std::string_view kExpiry = "2030-01-02T03:04:05.123456789Z";
const UtcTime kExpiryTime = *parse_rfc3339(kExpiry);

// A lease in the signed record's field order, with members changed or removed by the case.
std::string lease_text(const std::function<void(Ordered&)>& change = {}) {
  // ordered_json keeps the order of insertion, so dump() writes the members as listed here. The
  // signature covers these exact bytes; a plain Json would sort the names and give another text.
  Ordered lease = Ordered::object();
  lease["lease_id"] = "lease_1";
  lease["document_id"] = kDocument;
  lease["device_id"] = kDevice;
  lease["purpose"] = "human_view";
  lease["ai_connector_id"] = nullptr;
  lease["allowed_groups"] = {1, 2};
  lease["not_before"] = "2029-12-31T00:00:00Z";
  lease["expires_at"] = kExpiry;
  lease["max_sessions"] = 1;
  lease["policy_version"] = 1;
  lease["nonce"] = "abcd";
  // Calling an empty std::function throws, so the default argument has to be tested first.
  if (change) change(lease);
  return lease.dump();
}

class LeasePermit : public ::testing::Test {
 protected:
  // A seed of 32 equal bytes gives the same key pair on each run, and another fill gives another
  // key: the fixture uses 7, the wrong signer 8.
  static policy::SigningKey key_from(std::uint8_t fill) {
    return *policy::SigningKey::from_seed(Bytes(32, fill));
  }

  // The signature is made over the lease text itself, not over its base64 form. Signer and text
  // are free parameters, so a case can sign with a foreign key or sign bytes that are no lease.
  Json answer(const std::string& bytes, const policy::SigningKey& signer) const {
    return {{"lease_bytes_b64", base64_encode(as_bytes(bytes))},
            {"signature_b64", *signer.sign_b64(bytes)}};
  }
  Json answer(const std::string& bytes) const { return answer(bytes, key_); }

  // The default time is 2030-01-01T00:00:00Z, a day and about three hours before kExpiry. `key` is
  // optional so that an empty key text can be told from "use the fixture's key".
  Result<Json> verify(const Json& lease_answer, UtcTime now = UtcTime{1893456000, 0},
                      std::optional<std::string> key = std::nullopt) const {
    return verify_lease_permit(lease_answer, kDocument, "human_view",
                               key.value_or(key_.public_key_b64()), kDevice, now);
  }

  policy::SigningKey key_ = key_from(7);
};

TEST_F(LeasePermit, AWellSignedLeaseIsAnsweredAsSigned) {
  // not_before lies decades after the time of the check and the lease must still be accepted.
  const std::string bytes =
      lease_text([](Ordered& l) { l["not_before"] = "2099-01-01T00:00:00Z"; });
  const auto lease = verify(answer(bytes));
  ASSERT_TRUE(lease.ok()) << lease.error();
  EXPECT_EQ(*lease, Json::parse(bytes)) << "a not_before in the future is not this check's";
  EXPECT_EQ((*lease)["lease_id"], "lease_1");
}

// Where a row has two faults, the expected text shows which check comes first. A key that is too
// short and a missing signature, for example, give the key's error, so the key's length is looked
// at before the signature's.
TEST_F(LeasePermit, EveryCheckRefusesWithItsOwnTextInOrder) {
  const std::string good = lease_text();
  const std::string good_signature = *key_.sign_b64(good);
  // Replaces one member of a correct answer without signing again, so the other member stays as it
  // was for the good lease.
  const auto with = [&](const char* member, Json value) {
    Json a = answer(good);
    a[member] = std::move(value);
    return a;
  };
  const auto without = [&](const char* member) {
    Json a = answer(good);
    a.erase(member);
    return a;
  };
  // Signs after the change, so the signature holds and the refusal has to come from a check of the
  // lease's content.
  const auto signed_lease = [&](const std::function<void(Ordered&)>& change) {
    return answer(lease_text(change));
  };
  std::string altered = good;
  // "lease_" has six characters, so this turns lease_1 into lease_2. The text stays valid JSON of
  // the same length and only the signature can show the change.
  altered[altered.find("lease_1") + 6] = '2';
  // Correct base64, one byte short of a key, so decoding succeeds and the length check has to
  // refuse.
  const std::string short_key = base64_encode(Bytes(31, 1));
  // The right length, but y = 2 belongs to no curve point, as the first test shows.
  const std::string no_point_key =
      base64_encode(hex("0200000000000000000000000000000000000000000000000000000000000000"));

  struct Case {
    const char* name;
    Json answer;
    std::string error;
    std::optional<std::string> key = std::nullopt;
  };
  // The rows run from decoding through key, signature and parsing to the lease's members. From
  // "signed bytes not JSON" on the signature is valid. In the last row the expiry is one second
  // before the time of the check.
  const Case cases[] = {
      {"lease bytes not base64", with("lease_bytes_b64", "@@@@"), "허가증 인코딩 오류"},
      {"lease bytes without padding", with("lease_bytes_b64", "QQ"), "허가증 인코딩 오류"},
      {"lease bytes with white space", with("lease_bytes_b64", " QQ=="), "허가증 인코딩 오류"},
      // A missing or non-text member decodes as zero bytes, which the signature does not cover.
      {"no lease bytes", without("lease_bytes_b64"), "허가증 서명 검증 실패 — 위조된 허가증입니다"},
      {"lease bytes a number", with("lease_bytes_b64", 5),
       "허가증 서명 검증 실패 — 위조된 허가증입니다"},
      {"signature not base64", with("signature_b64", "!!"), "허가증 서명 인코딩 오류"},
      {"the signature is decoded before the key", with("signature_b64", "!!"),
       "허가증 서명 인코딩 오류", "!!"},
      {"key not base64", answer(good), "서버 공개키 오류", "not base64"},
      {"key too short", without("signature_b64"), "서버 공개키 길이 오류", short_key},
      {"empty key", answer(good), "서버 공개키 길이 오류", ""},
      {"key not a curve point", answer(good), "서버 공개키 파싱 실패", no_point_key},
      {"no signature", without("signature_b64"), "서명 길이 오류"},
      {"signature of 63 bytes", with("signature_b64", base64_encode(Bytes(63, 1))),
       "서명 길이 오류"},
      {"lease bytes changed after signing",
       Json{{"lease_bytes_b64", base64_encode(as_bytes(altered))},
            {"signature_b64", good_signature}},
       "허가증 서명 검증 실패 — 위조된 허가증입니다"},
      {"signed by another key", answer(good, key_from(8)),
       "허가증 서명 검증 실패 — 위조된 허가증입니다"},
      {"signed bytes not JSON", answer("lease: yes"), "허가증 파싱 실패"},
      {"signed bytes empty", answer(""), "허가증 파싱 실패"},
      {"another document", signed_lease([](Ordered& l) { l["document_id"] = "doc_other"; }),
       "허가증의 문서 ID가 일치하지 않습니다"},
      {"document id not text", signed_lease([](Ordered& l) { l["document_id"] = 1; }),
       "허가증의 문서 ID가 일치하지 않습니다"},
      {"a lease that is no object", answer("[\"doc_0123456789abcdef\"]"),
       "허가증의 문서 ID가 일치하지 않습니다"},
      {"another device", signed_lease([](Ordered& l) { l["device_id"] = "dev_2"; }),
       "허가증이 이 장치에 발급되지 않았습니다"},
      {"no device", signed_lease([](Ordered& l) { l.erase("device_id"); }),
       "허가증이 이 장치에 발급되지 않았습니다"},
      {"another purpose", signed_lease([](Ordered& l) { l["purpose"] = "ai_process"; }),
       "허가증 목적이 일치하지 않습니다"},
      {"no expiry", signed_lease([](Ordered& l) { l.erase("expires_at"); }),
       "허가증 만료 시각 파싱 실패"},
      {"expiry not a time", signed_lease([](Ordered& l) { l["expires_at"] = "tomorrow"; }),
       "허가증 만료 시각 파싱 실패"},
      {"expiry a number", signed_lease([](Ordered& l) { l["expires_at"] = 1893456000; }),
       "허가증 만료 시각 파싱 실패"},
      {"expired", signed_lease([](Ordered& l) { l["expires_at"] = "2029-12-31T23:59:59Z"; }),
       "허가증이 만료되었습니다"},
  };
  for (const Case& c : cases) {
    const auto result = verify(c.answer, UtcTime{1893456000, 0}, c.key);
    // ASSERT rather than EXPECT, because the next line reads an error that an accepted lease does
    // not have.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(LeasePermit, TheExpiryIsAnInstantComparedToTheNanosecond) {
  const Json at_expiry = answer(lease_text());
  EXPECT_TRUE(verify(at_expiry, kExpiryTime).ok()) << "an expiry equal to now passes";
  UtcTime later = kExpiryTime;
  // The nanoseconds go from 123456789 to 123456790, so nothing carries into the seconds.
  later.nanos += 1;
  EXPECT_EQ(verify(at_expiry, later).error(), "허가증이 만료되었습니다");

  // Nine hours east of UTC: the same instant as 03:04:05.123456789Z.
  const Json east = answer(
      lease_text([](Ordered& l) { l["expires_at"] = "2030-01-02T12:04:05.123456789+09:00"; }));
  // 12:04:05 less nine hours is 03:04:05, so the limit must fall on the same nanosecond. Comparing
  // the texts instead of the instants would put this expiry hours later.
  EXPECT_TRUE(verify(east, kExpiryTime).ok());
  EXPECT_EQ(verify(east, later).error(), "허가증이 만료되었습니다");
}

class ServerLease : public ::testing::Test {
 protected:
  // The function returns a value, so it cannot use ASSERT; the exception makes googletest fail the
  // test with the server's message.
  Json lease_for(const testing::RegisteredDevice& device, std::string_view document_id) {
    const auto state = testing::state_for(server_.base_url(), device, client_);
    const auto answer = policy_post(*state, "/v1/documents/" + std::string(document_id) + "/leases",
                                    Json{{"purpose", "human_view"}});
    if (!answer.ok()) throw std::runtime_error("lease: " + answer.error());
    return *answer;
  }

  // The document has to be registered before a lease on it can be asked for. A failed ASSERT in
  // SetUp keeps the test body from running. The policy's lease_seconds of 300 is what the expiry
  // check below builds on.
  void SetUp() override {
    const auto state = testing::state_for(server_.base_url(), owner_, client_);
    Json body = {{"document_id", "doc_real"},
                 {"label", "report"},
                 {"sealed_document_digest", std::string(64, 'a')},
                 {"k_policy_b64", "AAECAwQFBgcICQoLDA0ODw=="},
                 {"groups", {1}},
                 {"policy",
                  {{"human_view_allowed", true},
                   {"ai_allowed", false},
                   {"post_ai_state", "LOCKED"},
                   {"lease_seconds", 300},
                   {"progressive_disclosure", false}}}};
    const auto registered = policy_post(*state, "/v1/documents/register", body);
    ASSERT_TRUE(registered.ok()) << registered.error();
  }

  // Members are initialised in this order, and registering owner_ needs both the running server
  // and the client, so owner_ must stay last.
  testing::EmbeddedServer server_;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
  testing::RegisteredDevice owner_ = testing::register_device(*client_, server_.base_url(), "A");
};

TEST_F(ServerLease, TheServersOwnLeaseIsVerifiedWithTheKeyItRegisteredWith) {
  const Json answer = lease_for(owner_, "doc_real");
  // Read after the lease was issued, so on the same clock the lease ends no later than 300 seconds
  // from here.
  const UtcTime now = UtcTime::now();
  const auto lease = verify_lease_permit(answer, "doc_real", "human_view", owner_.server_pubkey_b64,
                                         owner_.id, now);
  ASSERT_TRUE(lease.ok()) << lease.error();
  EXPECT_EQ((*lease)["document_id"], "doc_real");
  EXPECT_EQ((*lease)["device_id"], owner_.id);
  EXPECT_EQ(*lease, answer["lease"]) << "the signed bytes and the plain record agree";

  EXPECT_EQ(verify_lease_permit(answer, "doc_other", "human_view", owner_.server_pubkey_b64,
                                owner_.id, now)
                .error(),
            "허가증의 문서 ID가 일치하지 않습니다");
  EXPECT_EQ(
      verify_lease_permit(answer, "doc_real", "human_view", owner_.server_pubkey_b64, "dev_x", now)
          .error(),
      "허가증이 이 장치에 발급되지 않았습니다");
  // One second past the longest time the lease can still run, counted from `now`.
  UtcTime after = *add_seconds(now, 301);
  EXPECT_EQ(verify_lease_permit(answer, "doc_real", "human_view", owner_.server_pubkey_b64,
                                owner_.id, after)
                .error(),
            "허가증이 만료되었습니다");

  // Only the signed bytes count: a forged plain record changes nothing, altered bytes fail.
  Json forged = answer;
  // The unsigned copy names another device, yet the check still passes for the real one.
  forged["lease"]["device_id"] = "dev_x";
  EXPECT_TRUE(verify_lease_permit(forged, "doc_real", "human_view", owner_.server_pubkey_b64,
                                  owner_.id, now)
                  .ok());
  std::string bytes(as_text(*base64_decode(answer["lease_bytes_b64"].get<std::string>())));
  // Both ids have eight characters, so the JSON stays well formed. The check below asks for
  // doc_fake, so the document id would match and the signature is what refuses.
  bytes.replace(bytes.find("doc_real"), 8, "doc_fake");
  forged["lease_bytes_b64"] = base64_encode(as_bytes(bytes));
  EXPECT_EQ(verify_lease_permit(forged, "doc_fake", "human_view", owner_.server_pubkey_b64,
                                owner_.id, now)
                .error(),
            "허가증 서명 검증 실패 — 위조된 허가증입니다");
}

}  // namespace
}  // namespace vantrope::desktop
