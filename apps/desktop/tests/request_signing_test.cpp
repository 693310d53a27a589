/*
 * Checks how requests are signed, from the text that is signed up to the credentials sign_request
 * returns. The base URL selects one of two forms: a short one for the embedded server and a longer
 * one for the cloud server that also covers nonce, workspace and body. The first tests call the
 * text and signing functions with fixed timestamps and nonces; the later ones call sign_request,
 * which supplies its own, and rebuild the expected text from the values it returns. Signatures are
 * compared with reference_hmac, which does not use the code under test.
 */
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>

#include "broker/broker_state.hpp"
#include "policy_client/request_signing.hpp"
#include "reference_digests.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/time.hpp"

namespace vantrope::desktop {
namespace {

using testing::reference_hmac;
using testing::reference_sha256;

// SHA-256 of no bytes, written out so that the empty-body cases do not depend on the reference
// helper.
constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(IsLocalBaseUrl, OnlyTheTwoLoopbackPrefixesWithAColonAreLocal) {
  const struct {
    std::string_view url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:48717", true},
      {"http://127.0.0.1:1", true},
      {"http://127.0.0.1:", true},
      {"http://localhost:8080", true},
      {"http://localhost:", true},
      {"http://127.0.0.1", false},  // ends after the address: no colon
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1:48717", false},
      {"http://localhost/v1", false},
      {"http://LOCALHOST:48717", false},
      {"HTTP://127.0.0.1:48717", false},
      {"http://127.0.0.2:48780", false},  // the built-in cloud server's default
      {"http://127.0.0.10:48717", false},
      {"", false},
      {" http://127.0.0.1:48717", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_base_url(c.url), c.local) << c.url;
}

// Three parts joined by "|". The path is cut at its first "?", so "/v1/x?a=1?b=2" is signed as
// "/v1/x", and a path that is only a query leaves nothing after the last bar.
TEST(SigningText, LocalFormCoversTimestampMethodAndPathWithoutQuery) {
  const struct {
    std::string_view method, path, text;
  } cases[] = {
      {"GET", "/v1/audit?document_id=doc_1", "1700000000|GET|/v1/audit"},
      {"POST", "/v1/documents/register", "1700000000|POST|/v1/documents/register"},
      {"post", "/v1/x?a=1?b=2", "1700000000|post|/v1/x"},  // method unchanged, first "?" ends it
      {"GET", "?q", "1700000000|GET|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_signing_text("1700000000", c.method, c.path), c.text);
    EXPECT_EQ(sign_local_request("device-secret", c.method, c.path, "1700000000"),
              reference_hmac("device-secret", c.text))
        << c.text;
  }
}

// Here the method is upper-cased, "post" being signed as "POST", and the query stays in the path.
// An empty workspace keeps its line, so the later lines do not move up.
TEST(SigningText, CloudFormCoversLabelNonceWorkspaceWholePathAndBodyDigest) {
  const std::string body = R"({"document_id":"doc_1","label":"보고서"})";
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const struct {
    std::string_view workspace, method, path, body, text_tail;
  } cases[] = {
      {"org_1", "GET", "/v1/audit?document_id=doc_1", "", "GET\n/v1/audit?document_id=doc_1\n"},
      {"org_1", "post", "/v1/documents/register", body, "POST\n/v1/documents/register\n"},
      {"", "POST", "/v1/workspaces/join", "", "POST\n/v1/workspaces/join\n"},
  };
  for (const auto& c : cases) {
    const std::string digest =
        c.body.empty() ? std::string(kEmptyDigest) : reference_sha256(c.body);
    const std::string text = "vantrope-request-v1\n1700000000\n" + nonce + "\n" +
                             std::string(c.workspace) + "\n" + std::string(c.text_tail) + digest;
    EXPECT_EQ(
        remote_signing_text(c.workspace, c.method, c.path, "1700000000", nonce, as_bytes(c.body)),
        text);
    EXPECT_EQ(sign_remote_request("device-secret", c.workspace, c.method, c.path, "1700000000",
                                  nonce, as_bytes(c.body)),
              reference_hmac("device-secret", text));
  }
  // Ties the written-out constant to the helper, so that neither can be wrong alone.
  EXPECT_EQ(reference_sha256(""), kEmptyDigest);
}

// The 64 characters are the key themselves. Decoded as hex they would be 32 bytes of 0xaa, a
// different key and so a different signature. An empty secret still gives a signature.
TEST(SigningText, TheSecretIsKeyedAsItsTextNotAsTheBytesItSpells) {
  const std::string secret(64, 'a');
  const std::string signature = sign_local_request(secret, "GET", "/v1/org", "1");
  EXPECT_EQ(signature, reference_hmac(secret, "1|GET|/v1/org"));
  const Bytes spelled = *hex_decode(secret);
  EXPECT_NE(signature, reference_hmac(as_text(spelled), "1|GET|/v1/org"));
  EXPECT_EQ(sign_local_request("", "GET", "/v1/org", "1"), reference_hmac("", "1|GET|/v1/org"));
}

// The workspace id sits behind a lock, so it is set through replace(), which can fail, while the
// other fields are assigned directly.
std::unique_ptr<BrokerState> state_for(std::string base_url, std::string workspace) {
  auto state = std::make_unique<BrokerState>();
  state->base_url = std::move(base_url);
  state->device_id = "dev_1";
  state->device_secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(state->workspace_id.replace(std::move(workspace)).ok());
  return state;
}

// Length is in characters: 32 for a nonce, 64 for an HMAC-SHA256. Upper-case digits are refused.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(SignRequest, TowardTheEmbeddedServerSignsTheLocalForm) {
  const auto state = state_for("http://127.0.0.1:48717", "local-org");
  // Read before signing, so that the timestamp can be held between two clock readings.
  const std::int64_t before = UtcTime::now().seconds;
  const RequestCredentials first = sign_request(*state, "GET", "/v1/audit?document_id=d", {});
  const std::int64_t ts = std::stoll(first.ts);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, UtcTime::now().seconds);
  // std::stoll stops at the first character that is not a digit, so "1700000000.5" would parse;
  // the comparison shows that the text is the whole number of seconds and nothing else.
  EXPECT_EQ(first.ts, std::to_string(ts));
  EXPECT_TRUE(is_lower_hex(first.nonce, 32));
  EXPECT_EQ(first.signature, reference_hmac(state->device_secret, first.ts + "|GET|/v1/audit"));

  // The same method and path within one second sign alike; the nonces still differ.
  RequestCredentials second = sign_request(*state, "GET", "/v1/audit?other", as_bytes("x"));
  // The clock may pass into the next second between the calls, so signatures are compared only
  // when the timestamps agree. The second call has another query and a body, neither of which
  // enters the local form.
  if (second.ts == first.ts) {
    EXPECT_EQ(second.signature, first.signature);
  }
  EXPECT_NE(second.nonce, first.nonce);
}

TEST(SignRequest, TowardTheCloudServerSignsTheCloudForm) {
  const auto state = state_for("http://127.0.0.2:48780", "org_7");
  const std::string body = R"({"a":1})";
  const RequestCredentials c = sign_request(*state, "POST", "/v1/x?y=1", as_bytes(body));
  const std::string text = "vantrope-request-v1\n" + c.ts + "\n" + c.nonce + "\norg_7\nPOST\n" +
                           "/v1/x?y=1\n" + reference_sha256(body);
  EXPECT_TRUE(is_lower_hex(c.signature, 64));
  EXPECT_EQ(c.signature, reference_hmac(state->device_secret, text));

  const RequestCredentials again = sign_request(*state, "POST", "/v1/x?y=1", as_bytes(body));
  EXPECT_NE(again.nonce, c.nonce);
  // The nonce is part of the signed text, so the signatures differ even within the same second.
  EXPECT_NE(again.signature, c.signature);
}

TEST(SignRequest, ABrokenWorkspaceLockSignsAnEmptyWorkspace) {
  const auto state = state_for("https://cloud.example", "org_7");
  // Throwing inside update() marks the value as broken: update() itself reports failure, and later
  // reads give an error instead of the half-written id.
  const auto broken = state->workspace_id.update([](std::string& id) {
    id = "half-written";
    throw std::runtime_error("failed while holding the lock");
  });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(current_workspace_id(*state).error(), "워크스페이스 상태 잠금이 손상되었습니다");

  // sign_request has no way to return an error, so it goes on with an empty workspace line.
  // Neither "org_7" nor "half-written" is signed.
  const RequestCredentials c = sign_request(*state, "GET", "/v1/workspaces", {});
  const std::string text = "vantrope-request-v1\n" + c.ts + "\n" + c.nonce + "\n\nGET\n" +
                           "/v1/workspaces\n" + std::string(kEmptyDigest);
  EXPECT_EQ(c.signature, reference_hmac(state->device_secret, text));
}

}  // namespace
}  // namespace vantrope::desktop
