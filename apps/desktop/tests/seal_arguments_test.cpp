// The seal command's arguments read from the page's JSON, with their defaults and refusals, the
// answer object, and the two request bodies the seal sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sealing/seal_arguments.hpp"
#include "sealing/seal_registration.hpp"

namespace vantrope::desktop {
namespace {

using nlohmann::json;

// The one member of the policy that has no default: leaving it out is refused below, while the
// other two flags read as false. It is a bare member without outer braces, so that the helpers can
// splice it into an object's text.
constexpr const char* kPolicy = R"("policy":{"human_view_allowed":true})";

// The extra text is pasted right before the closing brace, so it must be empty or begin with a
// comma, as in `,"label":5`.
std::string args(const std::string& extra) {
  return std::string(R"({"path":"/d/a.pdf","selections":[],)") + kPolicy + extra + "}";
}

// Takes the raw JSON text of the value, not a list of selections, so that a case can also put null
// or a malformed element in its place.
std::string with_selections(const std::string& selections) {
  return R"({"path":"/d/a.pdf","selections":)" + selections + "," + kPolicy + "}";
}

// Covers what the reader accepts: absent and null arguments, and records written either as an
// object with names or as an array by position.
TEST(SealArguments, DefaultsOfEveryRecord) {
  const SealArguments a = seal_arguments_from_json(args("")).value();
  EXPECT_EQ(a.path, "/d/a.pdf");
  EXPECT_TRUE(a.selections.empty());
  EXPECT_EQ(a.policy, (PolicyReq{true, false, false}));
  EXPECT_EQ(a.label, std::nullopt);
  EXPECT_EQ(a.mode, std::nullopt);
  EXPECT_EQ(a.share, std::nullopt);

  // Null reads as absent for the three optional arguments.
  EXPECT_EQ(seal_arguments_from_json(args(R"(,"label":null,"mode":null,"share":null)")).value(), a);

  // An empty share object and a short array form take the defaults; the array form fills the
  // fields in order.
  const auto share = [](const std::string& text) {
    // Unwraps twice, the read result and then the optional share, so an empty record has to come
    // back as a present share filled with defaults and not as no share at all.
    return seal_arguments_from_json(args(R"(,"share":)" + text)).value().share.value();
  };
  // The fields in order are the hours of access, the views, the devices and the hours the code
  // lives; 168 hours are seven days.
  EXPECT_EQ(share("{}"), (ShareReq{0, 0, 1, 168}));
  EXPECT_EQ(share("[]"), (ShareReq{0, 0, 1, 168}));
  EXPECT_EQ(share("[5, 6]"), (ShareReq{5, 6, 1, 168}));
  // A zero that is written out is kept and not replaced by the defaults 1 and 168; only
  // invitation_body raises it later. The unknown key is passed over.
  EXPECT_EQ(share(R"({"code_hours":0,"max_devices":0,"extra":1})"), (ShareReq{0, 0, 0, 0}));
  // 4294967295 is the largest value of 32 bits. One more, 4294967296, is among the refusals below.
  EXPECT_EQ(share("[1,2,3,4294967295]"), (ShareReq{1, 2, 3, 4294967295u}));

  // Mixes the two forms in one text: the policy as an array, the first selection as an object with
  // an unknown key, the second as an array. The spaces around the label must survive the reading.
  const SealArguments full =
      seal_arguments_from_json(
          R"({"path":"x.docx","policy":[true,true],"label":" l ","mode":"selective",)"
          R"("selections":[{"start":0,"end":3,"text":"abc","atom_type":"custom","risk":"높음",)"
          R"("unknown":[1]},[4,6,"de","t","r"]]})")
          .value();
  // Two values in the array leave the third flag at its default, false.
  EXPECT_EQ(full.policy, (PolicyReq{true, true, false}));
  EXPECT_EQ(full.label, " l ");
  EXPECT_EQ(full.mode, "selective");
  ASSERT_EQ(full.selections.size(), 2u);
  EXPECT_EQ(full.selections[0], (Selection{0, 3, "abc", "custom", "높음"}));
  EXPECT_EQ(full.selections[1], (Selection{4, 6, "de", "t", "r"}));
}

// Each text has a single fault, so the message can be tied to it: a field is named in backquotes,
// a value of the wrong shape by the record that was expected.
TEST(SealArguments, RefusalsNameTheFieldOrTheRecord) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the start of the reader's message
  };
  // Null counts as absent only for label, mode and share; for a required field, and even for a
  // policy flag that has a default, it is a wrong type. A repeated key has to be noticed while the
  // text is parsed, because a finished JSON object holds each key once. An array of four is too
  // short for a selection, whose five fields are all required, while an array of five is too long
  // for a share.
  const std::vector<Case> cases = {
      {"path missing", R"({"selections":[],)" + std::string(kPolicy) + "}", "missing field `path`"},
      {"path null", R"({"path":null,"selections":[],)" + std::string(kPolicy) + "}",
       "invalid type for `path`: expected a string"},
      {"selections missing", R"({"path":"a.pdf",)" + std::string(kPolicy) + "}",
       "missing field `selections`"},
      {"selections null", with_selections("null"),
       "invalid type for `selections`: expected an array"},
      {"policy missing", R"({"path":"a.pdf","selections":[]})", "missing field `policy`"},
      {"policy empty", R"({"path":"a.pdf","selections":[],"policy":{}})",
       "missing field `human_view_allowed` in struct PolicyReq"},
      {"policy not a record", R"({"path":"a.pdf","selections":[],"policy":true})",
       "invalid type for `struct PolicyReq`: expected struct PolicyReq"},
      {"policy flag as text",
       R"({"path":"a.pdf","selections":[],"policy":)"
       R"({"human_view_allowed":true,"capture_guard":"yes"}})",
       "invalid type for `capture_guard`: expected a boolean"},
      {"policy flag null",
       R"({"path":"a.pdf","selections":[],"policy":)"
       R"({"human_view_allowed":true,"native_edit_allowed":null}})",
       "invalid type for `native_edit_allowed`: expected a boolean"},
      {"policy key twice",
       R"({"path":"a.pdf","selections":[],"policy":)"
       R"({"human_view_allowed":true,"human_view_allowed":false}})",
       "duplicate field `human_view_allowed` in struct PolicyReq"},
      {"selection not a record", with_selections("[7]"),
       "invalid type for `struct Selection`: expected struct Selection"},
      {"selection field missing", with_selections(R"([{"start":0,"end":1,"text":"a","risk":"r"}])"),
       "missing field `atom_type` in struct Selection"},
      {"selection start negative",
       with_selections(R"([{"start":-1,"end":1,"text":"a","atom_type":"t","risk":"r"}])"),
       "invalid value for `start`: expected u64"},
      {"selection end a fraction", with_selections(R"([[0,1.5,"a","t","r"]])"),
       "invalid value for `end`: expected u64"},
      {"selection array short", with_selections(R"([[0,1,"a","t"]])"),
       "invalid length 4, expected struct Selection with 5 elements"},
      {"share beyond 32 bits", args(R"(,"share":{"max_views":4294967296})"),
       "invalid value for `max_views`: expected u32"},
      {"share not a record", args(R"(,"share":"all")"),
       "invalid type for `struct ShareReq`: expected struct ShareReq"},
      {"share array too long", args(R"(,"share":[1,2,3,4,5])"),
       "trailing characters: more values than struct ShareReq with 4 elements"},
      {"label a number", args(R"(,"label":5)"), "invalid type for `label`: expected a string"},
      {"mode a boolean", args(R"(,"mode":true)"), "invalid type for `mode`: expected a string"},
      {"not JSON", "{\"path\":", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = seal_arguments_from_json(c.text);
    // Stops at a text that was accepted by mistake, since the next line reads an error that would
    // not be there.
    ASSERT_FALSE(read.ok()) << c.text;
    // Cuts the message to the length of the expected start, so whatever follows, such as the
    // details of a parse error, stays free. A message shorter than expected still fails.
    EXPECT_EQ(read.error().message.substr(0, c.message.size()), c.message) << read.error().message;
  }
}

// The page reads this object by key, so the test pins the full set of keys and the form of the
// values that are empty.
TEST(SealResultJson, KeysInByteOrderWithTheFixedTexts) {
  // The count, groups, warnings, invitation and notice code are left unset, so the values expected
  // for them below are those of a fresh result.
  SealResult r;
  r.device_key_store = "credential-manager";
  r.digest = std::string(64, 'a');
  r.document_id = "doc_0123456789abcdef";
  r.fallback_reason = "docx full-document encryption";
  r.format = "docx";
  r.label = "문서 01234567";
  r.package_path = "/d/OPEN-WITH-VANTROPE__a.vxseal";
  r.render_fidelity = "native-app";
  r.seal_mode = "full-document";
  const json out = seal_result_json(r);
  std::vector<std::string> keys;
  // A json object iterates its keys in sorted order, so comparing the whole list catches a
  // missing, an added and a renamed key at once.
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "atom_count", "conversion_notice_code", "device_key_store", "digest",
                      "document_id", "fallback_reason", "format", "gate", "groups", "invitation",
                      "label", "package_path", "render_fidelity", "seal_mode", "share_instruction",
                      "state", "warnings"}));
  EXPECT_EQ(out["atom_count"], 1);
  // An optional without a value is still written, as null, so the answer has the same keys for
  // every seal.
  EXPECT_TRUE(out["conversion_notice_code"].is_null());
  EXPECT_EQ(out["gate"].dump(), R"({"hits":[],"ok":true})");
  EXPECT_EQ(out["groups"], json::array());
  EXPECT_TRUE(out["invitation"].is_null());
  EXPECT_EQ(out["share_instruction"],
            "Send the single .vxseal file. The recipient opens it with Vantrope and enters the "
            "invitation code.");
  EXPECT_EQ(out["state"], "LOCKED");
  EXPECT_EQ(out["warnings"], json::array());
}

// Only three flags follow the user's choice; the other policy members must come out the same
// whatever was chosen.
TEST(SealRequestBodies, RegistrationFixesThePolicyConstants) {
  std::vector<std::uint8_t> share(32);
  // The products run from 0 to 217 and never wrap, so all 32 bytes differ and a shortened or
  // reordered share would change the base64 text.
  for (std::size_t i = 0; i < share.size(); ++i) share[i] = static_cast<std::uint8_t>(i * 7);
  // The two policies are opposites, so each flag is seen both true and false.
  for (const PolicyReq& chosen : {PolicyReq{true, false, false}, PolicyReq{false, true, true}}) {
    const json body = registration_body(
        {"doc_0123456789abcdef", "라벨", std::string(64, 'e'), share, {1, 3}, chosen});
    // Compares the serialized text rather than parsed values, which also pins the order of the
    // keys and the absence of spaces.
    EXPECT_EQ(body.dump(),
              R"({"document_id":"doc_0123456789abcdef","groups":[1,3],"k_policy_b64":")" +
                  base64_encode(share) + R"(","label":"라벨","policy":{"ai_allowed":false,)" +
                  R"("capture_guard":)" + json(chosen.capture_guard).dump() +
                  R"(,"human_view_allowed":)" + json(chosen.human_view_allowed).dump() +
                  R"(,"lease_seconds":300,"native_edit_allowed":)" +
                  json(chosen.native_edit_allowed).dump() +
                  R"(,"post_ai_state":"LOCKED","progressive_disclosure":true},)" +
                  R"("sealed_document_digest":")" + std::string(64, 'e') + R"("})");
    // 32 bytes make eleven groups of three, the last one padded, and each group gives four
    // characters: 11 * 4 = 44.
    EXPECT_EQ(body["k_policy_b64"].get<std::string>().size(), 44u);
  }
}

// Zero stays zero for the access hours and the views, but is raised to one for the devices and for
// the hours the code lives.
TEST(SealRequestBodies, InvitationSendsZeroDevicesAndHoursAsOne) {
  struct Case {
    ShareReq share;
    std::string body;
  };
  // The first case sends the defaults 0, 0, 1, 168. The second turns {0,0,0,0} into one use and
  // one hour. The third has four different numbers, so two fields swapped on the way would show.
  const std::vector<Case> cases = {
      {{},
       R"({"access_duration_hours":0,"code_expires_hours":168,"document_id":"doc_1",)"
       R"("max_uses":1,"max_views":0})"},
      {{0, 0, 0, 0},
       R"({"access_duration_hours":0,"code_expires_hours":1,"document_id":"doc_1",)"
       R"("max_uses":1,"max_views":0})"},
      {{48, 5, 3, 2},
       R"({"access_duration_hours":48,"code_expires_hours":2,)"
       R"("document_id":"doc_1","max_uses":3,"max_views":5})"},
  };
  for (const Case& c : cases) EXPECT_EQ(invitation_body("doc_1", c.share).dump(), c.body);
}

}  // namespace
}  // namespace vantrope::desktop
