// The body reader: which status and message every kind of faulty body gets, and what an
// accepted body holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bodies.hpp"

namespace vantrope::policy {
namespace {

// Equal to a default Outcome means accepted: status 200 and no message. A refusal carries the
// status and message of the reader's error.
struct Outcome {
  unsigned status = 200;  // 200: accepted
  std::string message;
};

// Drops the typed value and keeps only status and message, so that the instances for all request
// types share one signature and fit in a table as Reader pointers. What an accepted body holds is
// therefore checked in separate tests, which call read_body directly.
template <class T>
Outcome outcome(std::optional<std::string_view> content_type, std::string_view body) {
  auto r = read_body<T>(content_type, body);
  if (r.ok()) return {};
  return {r.error().status, r.error().message};
}

using Reader = Outcome (*)(std::optional<std::string_view>, std::string_view);

// The texts for 415 and 413 are complete messages. Those for 400 and 422 are only beginnings,
// which the reader follows with the particular fault and its place, so they are compared as
// prefixes.
constexpr std::string_view k415 = "Expected request with `Content-Type: application/json`";
constexpr std::string_view k413 = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view k400 = "Failed to parse the request body as JSON: ";
constexpr std::string_view k422 = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kJson = "application/json";

// A tamper report of `total` bytes, padded in a member that names no field: the detail itself has
// a bound of its own, far below the body's.
std::string padded_tamper(std::size_t total) {
  // The fixed parts take 6 and 15 bytes, so the padding is total minus 21 and the body comes out
  // at exactly `total` bytes. A total below 21 would wrap round in the unsigned subtraction.
  const std::string head = R"({"x":")", tail = R"(","detail":"d"})";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// The group is pasted in as raw JSON, not quoted or checked, so that a case can put any token
// there: a number, a quoted "1", or 01, which is not valid JSON.
std::string checkpoint_with_group(std::string_view group) {
  return R"({"lease_id":"l","group":)" + std::string(group) + R"(,"checkpoint":"c"})";
}

// One row of the table: the reader fixes the request type, and a content type without a value
// stands for a request that lacks the header. The prefix is empty for accepted bodies.
struct Case {
  const char* name;
  Reader read;
  std::optional<std::string_view> content_type;
  std::string body;
  unsigned status;
  std::string_view prefix;
};

TEST(BodyReader, StatusAndMessageForEveryKindOfFault) {
  // Each reader is here for the shape of its record: tamper needs one text, device shows the array
  // form of a single field, checkpoint holds a u32, search has a default for every field, lease
  // has an optional member and doc a nested policy.
  const Reader tamper = outcome<TamperReq>;
  const Reader device = outcome<RegisterDeviceReq>;
  const Reader checkpoint = outcome<CheckpointReq>;
  const Reader search = outcome<SearchAuditReq>;
  const Reader lease = outcome<LeaseReq>;
  const Reader doc = outcome<RegisterDocReq>;
  const std::string ok_tamper = R"({"detail":"d"})";
  // A policy in array form. These five values are the shortest form that is accepted: with four, a
  // required one is missing, while what comes after the fifth has a default.
  const std::string policy5 = R"([true,false,"LOCKED",300,false])";
  // Ends right after the policy key, so each case that uses it must add the policy's value and the
  // closing brace.
  const std::string doc_head =
      R"({"document_id":"d","label":"l","sealed_document_digest":"s","k_policy_b64":"k",)"
      R"("groups":[1,2],"policy":)";
  // As a rule 400 is for text that is not JSON and 422 for JSON that does not fit the record, but
  // some cases lie close together. For a record of one field, two array values give 400 and none
  // gives 422. The number 01 breaks the grammar and gives 400, while -0 is valid JSON and gives
  // 422 in an unsigned field. A repeated key is refused as soon as it is read, so the malformed
  // value behind it is not reached.
  const std::vector<Case> cases = {
      // Content type, decided before the body is looked at.
      {"json", tamper, kJson, ok_tamper, 200, ""},
      {"charset", tamper, "application/json; charset=utf-8", ok_tamper, 200, ""},
      {"letter case", tamper, "Application/JSON", ok_tamper, 200, ""},
      {"json suffix", tamper, "application/problem+json", ok_tamper, 200, ""},
      {"tab before parameter", tamper, "application/json\t;charset=\"utf-8\"", ok_tamper, 200, ""},
      {"no header", tamper, std::nullopt, ok_tamper, 415, k415},
      {"empty header", tamper, "", ok_tamper, 415, k415},
      {"text/plain", tamper, "text/plain", ok_tamper, 415, k415},
      {"other subtype", tamper, "application/jsonx", ok_tamper, 415, k415},
      {"json type alone", tamper, "json", ok_tamper, 415, k415},
      {"no subtype", tamper, "application/", ok_tamper, 415, k415},
      {"broken parameter", tamper, "application/json; charset", ok_tamper, 415, k415},
      {"control character", tamper, "application/json\x01", ok_tamper, 415, k415},
      {"non-ASCII", tamper, "application/js\xC3\xB6n", ok_tamper, 415, k415},
      {"415 before 400", tamper, "text/plain", "{", 415, k415},
      // Size.
      {"at the limit", tamper, kJson, padded_tamper(kBodyLimit), 200, ""},
      {"one byte past", tamper, kJson, padded_tamper(kBodyLimit + 1), 413, k413},
      // Malformed text.
      {"empty", tamper, kJson, "", 400, k400},
      {"white space only", tamper, kJson, " \r\n\t", 400, k400},
      {"bad literal", tamper, kJson, R"({"detail":tru})", 400, k400},
      {"bad top-level literal", tamper, kJson, "nul", 400, k400},
      {"missing colon", tamper, kJson, R"({"detail" "d"})", 400, k400},
      {"missing comma", tamper, kJson, R"({"detail":"d" "x":1})", 400, k400},
      {"trailing comma", tamper, kJson, R"({"detail":"d",})", 400, k400},
      {"bad escape", tamper, kJson, R"({"detail":"\q"})", 400, k400},
      {"lone surrogate", tamper, kJson, R"({"detail":"\ud800"})", 400, k400},
      {"raw control character", tamper, kJson, "{\"detail\":\"a\x01\"}", 400, k400},
      {"invalid UTF-8", tamper, kJson, "{\"detail\":\"\xC3\x28\"}", 400, k400},
      {"ends early", tamper, kJson, R"({"detail":"d")", 400, k400},
      {"byte-order mark", tamper, kJson, "\xEF\xBB\xBF" + ok_tamper, 400, k400},
      {"other first character", tamper, kJson, "x", 400, k400},
      {"array with too many values", device, kJson, R"(["a","b"])", 400, k400},
      {"deep nesting in a skipped value", tamper, kJson,
       R"({"x":)" + std::string(100'000, '[') + "]", 400, k400},
      // Wrong shape.
      {"string at the top", tamper, kJson, R"("d")", 422, k422},
      {"number at the top", tamper, kJson, "1", 422, k422},
      {"true at the top", tamper, kJson, "true", 422, k422},
      {"false at the top", tamper, kJson, "false", 422, k422},
      {"null at the top", tamper, kJson, "null", 422, k422},
      {"missing field", tamper, kJson, "{}", 422, k422},
      {"missing in array form", device, kJson, "[]", 422, k422},
      {"field name in another case", tamper, kJson, R"({"Detail":"d"})", 422, k422},
      {"duplicate with equal values", tamper, kJson, R"({"detail":"d","detail":"d"})", 422, k422},
      {"duplicate before a malformed value", tamper, kJson, R"({"detail":"d","detail":nul})", 422,
       k422},
      {"unknown key twice", tamper, kJson, R"({"x":1,"x":{"y":[null]},"detail":"d"})", 200, ""},
      {"wrong kind", tamper, kJson, R"({"detail":1})", 422, k422},
      {"null for text", tamper, kJson, R"({"detail":null})", 422, k422},
      // Numbers.
      {"u32 maximum", checkpoint, kJson, checkpoint_with_group("4294967295"), 200, ""},
      {"u32 past maximum", checkpoint, kJson, checkpoint_with_group("4294967296"), 422, k422},
      {"negative", checkpoint, kJson, checkpoint_with_group("-1"), 422, k422},
      {"negative zero", checkpoint, kJson, checkpoint_with_group("-0"), 422, k422},
      {"fraction", checkpoint, kJson, checkpoint_with_group("1.0"), 422, k422},
      {"exponent", checkpoint, kJson, checkpoint_with_group("1e0"), 422, k422},
      {"digits as a string", checkpoint, kJson, checkpoint_with_group("\"1\""), 422, k422},
      {"past 64 bits", checkpoint, kJson, checkpoint_with_group("99999999999999999999"), 422, k422},
      {"leading zero", checkpoint, kJson, checkpoint_with_group("01"), 400, k400},
      {"u64 maximum", search, kJson, R"({"hits":18446744073709551615})", 200, ""},
      {"u64 past maximum", search, kJson, R"({"hits":18446744073709551616})", 422, k422},
      {"null for a defaulted field", search, kJson, R"({"hits":null})", 422, k422},
      {"bad list element", search, kJson, R"({"pages":[1,-2]})", 422, k422},
      {"null for a list", search, kJson, R"({"pages":null})", 422, k422},
      {"nested array in a list", search, kJson, R"({"pages":[[1]]})", 422, k422},
      // Defaults and the array form.
      {"all defaulted, object", search, kJson, "{}", 200, ""},
      {"all defaulted, array", search, kJson, "[]", 200, ""},
      {"optional left out", lease, kJson, R"({"purpose":"human_view"})", 200, ""},
      {"optional null", lease, kJson, R"({"purpose":"human_view","connector_id":null})", 200, ""},
      {"optional missing from array", lease, kJson, R"(["human_view"])", 422, k422},
      {"optional null in array", lease, kJson, R"(["human_view",null])", 200, ""},
      {"policy of five values", doc, kJson, doc_head + policy5 + "}", 200, ""},
      {"policy of four values", doc, kJson, doc_head + R"([true,false,"LOCKED",300]})", 422, k422},
      {"policy null for a defaulted bool", doc, kJson,
       doc_head + R"([true,false,"LOCKED",300,false,null]})", 422, k422},
      {"policy as a text", doc, kJson, doc_head + R"("p"})", 422, k422},
      // The first fault decides, and nothing after the record is looked at.
      {"wrong kind before a syntax error", tamper, kJson, R"({"detail":1,"x":nul})", 422, k422},
      {"syntax error before a missing field", tamper, kJson, R"({"x":nul})", 400, k400},
      {"text after the record", tamper, kJson, ok_tamper + " trailing {", 200, ""},
  };
  // For an accepted body the prefix is empty and the comparison of the message holds for whatever
  // text there is, so there the status alone decides.
  for (const Case& c : cases) {
    const Outcome got = c.read(c.content_type, c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.message;
    EXPECT_EQ(got.message.substr(0, c.prefix.size()), c.prefix) << c.name;
    // These two messages have no part that varies, so the whole text is compared; a prefix match
    // would miss anything added at the end.
    if (c.status == 415 || c.status == 413) {
      EXPECT_EQ(got.message, c.prefix) << c.name;
    }
  }
}

// Numbers too large for a double are numbers like any other: skipped under a key that names no
// field, whatever their nesting, and out of range (422) in a number field.
TEST(BodyReader, NumbersBeyondADouble) {
  // A 1 with 309 zeros is ten to the 309th, past the largest double of about 1.8 times ten to the
  // 308th. It is spelled out because a reader may treat plain digits differently from an exponent.
  const std::string digits310 = "1" + std::string(309, '0');
  const Reader tamper = outcome<TamperReq>;
  const Reader checkpoint = outcome<CheckpointReq>;
  const Reader search = outcome<SearchAuditReq>;
  // A place in a body where a number can stand. The function builds the body around the number, so
  // that every place can be tried with every number.
  struct Place {
    const char* name;
    Reader read;
    std::string (*body)(const std::string&);
    unsigned status;
  } places[] = {
      {"unknown key", tamper,
       [](const std::string& n) { return R"({"x":)" + n + R"(,"detail":"d"})"; }, 200},
      {"unknown key, nested", tamper,
       [](const std::string& n) {
         // The number stands in an array inside an object inside an array, and once more in the
         // outer array after that object, so the skipping has to carry on properly after such a
         // number at both depths.
         return R"({"x":[{"y":[)" + n + "," + n + R"(]},)" + n + R"(],"detail":"d"})";
       },
       200},
      {"u32 field", checkpoint, [](const std::string& n) { return checkpoint_with_group(n); }, 422},
      {"u32 list element", search,
       [](const std::string& n) { return R"({"pages":[1,)" + n + "]}"; }, 422},
      {"u64 field", search, [](const std::string& n) { return R"({"hits":)" + n + "}"; }, 422},
  };
  for (const Place& p : places) {
    // 1e308 still fits a double and serves as the yardstick: the numbers beyond it must get the
    // same status in the same place. Both spellings, exponent and plain digits, are tried with
    // either sign.
    for (const std::string& number : {std::string("1e308"), std::string("1e400"), digits310,
                                      std::string("-1e400"), "-" + digits310}) {
      const Outcome got = p.read(kJson, p.body(number));
      EXPECT_EQ(got.status, p.status)
          << p.name << " " << number.substr(0, 12) << ": " << got.message;
      if (p.status == 422) {
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // message begins with the prefix.
        EXPECT_EQ(got.message.rfind(k422, 0), 0u) << got.message;
      }
    }
  }
  // The fault that such a number brings is met where it stands.
  EXPECT_EQ(outcome<CheckpointReq>(kJson, R"({"group":1e400,@@@)").status, 422u);
  // The nesting cap stays: 128 levels in all are read, one more is refused.
  const auto nested = [](std::size_t arrays) {
    // The number at the innermost level fits no double, so the cap on nesting is tested together
    // with the handling of such numbers.
    return R"({"x":)" + std::string(arrays, '[') + "1e400" + std::string(arrays, ']') +
           R"(,"detail":"d"})";
  };
  // The object itself is one level: 127 arrays inside it make 128 and pass, and 128 arrays make
  // 129 and fail.
  EXPECT_EQ(tamper(kJson, nested(127)).status, 200u);
  EXPECT_EQ(tamper(kJson, nested(128)).status, 400u);
}

// A body with several faults is answered by the first one in the text.
TEST(BodyReader, FirstFaultInReadingOrder) {
  // These readers cover the places where a fault can lie: a plain field, a field after another, a
  // member of the nested policy and an element of a list.
  const Reader tamper = outcome<TamperReq>;
  const Reader checkpoint = outcome<CheckpointReq>;
  const Reader doc = outcome<RegisterDocReq>;
  const Reader search = outcome<SearchAuditReq>;
  struct Case {
    const char* name;
    Reader read;
    std::string body;
    unsigned status;
    std::string fragment;  // part of the message, its place included
  } cases[] = {
      {"repeated key before a syntax error", tamper, "{\"detail\":\"d\",\n\"detail\":\"d\",\n@@@",
       422, "duplicate field `detail` in struct TamperReq at line 2"},
      {"syntax error before a repeated key", tamper, "{\"detail\":\"d\",\n@@@,\"detail\":\"d\"}",
       400, "line 2"},
      {"wrong type in text order", checkpoint, "{\"group\":\"1\",\n\"lease_id\":1}", 422,
       "`group`: expected u32 at line 1"},
      {"value as soon as its key is read", checkpoint, "{\"lease_id\":\"l\",\"group\":-1 @@@", 422,
       "`group`"},
      {"nested policy field before a syntax error", doc, "{\"policy\":{\"ai_allowed\":\"yes\",@@@",
       422, "`ai_allowed`: expected a boolean"},
      {"nested policy missing a field before a later fault", doc,
       "{\"policy\":{},\n\"groups\":\"x\"}", 422,
       "missing field `human_view_allowed` in struct Policy at line 1"},
      {"list element before a syntax error", search, "{\"pages\":[1,2,\n\"3\",@@@", 422,
       "`pages`: expected u32 at line 2"},
      {"missing field before trailing text is not looked at", tamper, "{}@@@", 422,
       "missing field `detail`"},
  };
  for (const Case& c : cases) {
    const Outcome got = c.read(kJson, c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.message;
    // Only a fragment is looked for, since the message starts with the general text for its
    // status.
    EXPECT_NE(got.message.find(c.fragment), std::string::npos) << c.name << ": " << got.message;
  }
}

// A text that the server keeps is refused past its bound, which counts characters, in either
// form; a list of groups past its own. Texts that are only compared have none.
TEST(BodyReader, KeptTextsAndGroupsHaveTheirBounds) {
  // The first four readers have fields with a bound; open and destroy are here for the texts that
  // have none.
  const Reader tamper = outcome<TamperReq>;
  const Reader device = outcome<RegisterDeviceReq>;
  const Reader lease = outcome<LeaseReq>;
  const Reader doc = outcome<RegisterDocReq>;
  const Reader open = outcome<OpenSessionReq>;
  const Reader destroy = outcome<DestroyReq>;
  // A JSON string of n times `piece`, as it stands in the body.
  const auto text = [](std::size_t n, std::string_view piece = "x") {
    // The piece goes between the quotation marks as it is, without escaping. That lets a case pass
    // a backslash and an n, two bytes in the body that count as one character once read.
    std::string out = "\"";
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out + "\"";
  };
  // All entries are the same number, so the bound is shown to count entries and not distinct
  // groups.
  const auto groups = [](std::size_t n) {
    return nlohmann::json(std::vector<std::uint32_t>(n, 1)).dump();
  };
  // The groups come last, after a complete policy, so nothing else in the body can be at fault
  // before them or be missing.
  const auto doc_with = [](std::string_view groups_json) {
    return R"({"document_id":"d","label":"l","sealed_document_digest":"s","k_policy_b64":"k",)"
           R"("policy":[true,false,"LOCKED",300,false],"groups":)" +
           std::string(groups_json) + "}";
  };
  // The place is part of this text, so the cases that use it also check that the length fault
  // names its line.
  const std::string long_detail =
      "invalid length for `detail`: more than 4096 characters at line 1";
  // The pairs sit on either side of a bound: 4096 characters pass and 4097 fail. With a three-byte
  // character the accepted detail is 12288 bytes long, which a bound on bytes would refuse. The
  // connector id has its bound only when it holds a text; null passes. A value of the wrong kind
  // keeps its own message instead of a length fault.
  struct Case {
    const char* name;
    Reader read;
    std::string body;
    std::string message;  // empty: accepted
  } cases[] = {
      {"detail at its bound", tamper, R"({"detail":)" + text(4096) + "}", ""},
      {"detail past it", tamper, R"({"detail":)" + text(4097) + "}", long_detail},
      {"three-byte characters at the bound", tamper, R"({"detail":)" + text(4096, "한") + "}", ""},
      {"three-byte characters past it", tamper, R"({"detail":)" + text(4097, "한") + "}",
       long_detail},
      {"array form past it", tamper, "[" + text(4097) + "]", long_detail},
      {"an escape counts as the character it stands for", tamper,
       R"({"detail":)" + text(4096, R"(\n)") + "}", ""},
      {"device name past its bound", device, R"({"device_name":)" + text(257) + "}",
       "invalid length for `device_name`: more than 256 characters"},
      {"connector id past its bound", lease,
       R"({"purpose":"human_view","connector_id":)" + text(129) + "}",
       "invalid length for `connector_id`: more than 128 characters"},
      {"connector id null", lease, R"({"purpose":"human_view","connector_id":null})", ""},
      {"groups at their bound", doc, doc_with(groups(1024)), ""},
      {"groups past it", doc, doc_with(groups(1025)),
       "invalid length for `groups`: more than 1024 entries"},
      {"a wrong kind is still that fault", tamper, R"({"detail":7})", "`detail`"},
      {"a compared lease id", open, R"({"purpose":"human_view","lease_id":)" + text(100'000) + "}",
       ""},
      {"a compared confirmation", destroy, R"({"confirmation":)" + text(100'000) + "}", ""},
  };
  for (const Case& c : cases) {
    const Outcome got = c.read(kJson, c.body);
    // An accepted body has no message to look at, so the checks below, which expect a refusal, are
    // skipped.
    if (c.message.empty()) {
      EXPECT_EQ(got.status, 200u) << c.name << ": " << got.message;
      continue;
    }
    EXPECT_EQ(got.status, 422u) << c.name;
    // A text that is too long is a fault of shape, not of size: it gets the 422 beginning, not the
    // 413 of a body past its limit.
    EXPECT_EQ(got.message.rfind(k422, 0), 0u) << c.name << ": " << got.message;
    EXPECT_NE(got.message.find(c.message), std::string::npos) << c.name << ": " << got.message;
  }
}

TEST(BodyReader, FaultsForTheServersOwnReceiver) {
  // No value means that the content type is accepted; otherwise the function returns the rejection
  // to answer with. A caller that receives the body by itself can so refuse the header before it
  // reads anything.
  EXPECT_EQ(check_json_content_type("application/json"), std::nullopt);
  // A missing header gets the same answer here as through read_body, so both ways of receiving a
  // body refuse alike. The two functions below build their rejections without being given a body.
  EXPECT_EQ(check_json_content_type(std::nullopt), (Rejection{415, std::string(k415)}));
  EXPECT_EQ(body_too_large(), (Rejection{413, std::string(k413)}));
  EXPECT_EQ(body_not_received("connection reset"),
            (Rejection{400, "Failed to buffer the request body: connection reset"}));
  // Without the content-type check, the size limit still holds.
  EXPECT_EQ(parse_body<TamperReq>(padded_tamper(kBodyLimit + 1)).error().status, 413u);
}

TEST(BodyReader, AcceptedBodiesHoldTheirValues) {
  // The members stand in the opposite order to the fields of LeaseReq, so this shows that the
  // object form goes by name.
  auto lease = read_body<LeaseReq>(kJson, R"({"connector_id":"c","purpose":"ai_process"})");
  ASSERT_TRUE(lease.ok()) << lease.error().message;
  EXPECT_EQ(lease.value(), (LeaseReq{"ai_process", "c"}));
  // The array form goes by position: purpose first, then the connector id, whose null is read as
  // no value.
  EXPECT_EQ(read_body<LeaseReq>(kJson, R"(["human_view",null])").value(),
            (LeaseReq{"human_view", std::nullopt}));

  // An array may stop early when the fields left over have defaults. One value fills query_fp, and
  // the query stays empty, the hits zero and the pages an empty list.
  auto search = read_body<SearchAuditReq>(kJson, R"(["fp"])");
  ASSERT_TRUE(search.ok());
  EXPECT_EQ(search.value(), (SearchAuditReq{"fp", "", 0, {}}));
  EXPECT_EQ(read_body<SearchAuditReq>(kJson, R"({"pages":[2,2,5],"hits":3,"query":"q"})").value(),
            (SearchAuditReq{"", "q", 3, {2, 2, 5}}));

  // The forms mix: an array body with an object policy, and unknown members skipped.
  auto doc = read_body<RegisterDocReq>(
      kJson, R"(["d","l","s","k",[3,1,3],{"lease_seconds":-5,"x":[{}],"human_view_allowed":true,)"
             R"("ai_allowed":true,"post_ai_state":"CONSUMED","progressive_disclosure":true,)"
             R"("capture_guard":true}])");
  // The groups come back in the order sent and with their repeat, 3, 1, 3, so the reader neither
  // sorts nor merges them.
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_EQ(doc->groups, (std::vector<std::uint32_t>{3, 1, 3}));
  // The policy's members are sent out of order and land in their fields by name. The sixth field
  // is not sent and stays false, and the unknown x is skipped with its nested value. A lease of -5
  // seconds passes, so the body reader sets no lower bound of zero on it.
  EXPECT_EQ(doc->policy, (Policy{true, true, "CONSUMED", -5, true, false, true}));

  auto complete = read_body<CompleteReq>(
      kJson, R"({"lease_id":"l","connector_id":"c","model_identity":"m",)"
             R"("atom_groups_delivered":[],"input_commitment":"i","output_commitment":"o",)"
             R"("fingerprint":"f","unknown":null})");
  ASSERT_TRUE(complete.ok()) << complete.error().message;
  // A list that is present but empty counts as given: atom_groups_delivered comes back empty and
  // is not reported as missing.
  EXPECT_EQ(complete.value(), (CompleteReq{"l", "c", "m", {}, "i", "o", "f"}));

  // A list as long as the limit allows comes through whole.
  std::string pages = R"({"pages":[)";
  while (pages.size() < kBodyLimit - 8) pages += "7,";
  // The loop ends at most 7 bytes short of nothing beyond the limit less 7, so these three bytes
  // still leave the body within it.
  pages += "8]}";
  auto many = read_body<SearchAuditReq>(kJson, pages);
  ASSERT_TRUE(many.ok()) << many.error().message;
  // The opening takes 10 bytes, each "7," two and the ending three. With k sevens the size is 2k +
  // 13; less 12 and halved, rounding down, that is k, and one more for the closing 8.
  EXPECT_EQ(many->pages.size(), (pages.size() - 12) / 2 + 1);
  EXPECT_EQ(many->pages.back(), 8u);

  // White space before the record is passed over. The name mixes a raw three-byte character with
  // an escaped line feed, and only the escape is changed by reading.
  auto device = read_body<RegisterDeviceReq>(kJson, "\n {\"device_name\":\"\xED\x95\x9C\\n\"}");
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->device_name, "\xED\x95\x9C\n");
  // A required text may be empty: the field has to be present, not filled.
  EXPECT_EQ(read_body<RegisterDeviceReq>(kJson, R"({"device_name":""})")->device_name, "");
  EXPECT_EQ(read_body<OpenSessionReq>(kJson, R"(["l","human_view"])").value(),
            (OpenSessionReq{"l", "human_view"}));
  EXPECT_EQ(read_body<DestroyReq>(kJson, R"({"confirmation":"yes"})")->confirmation, "yes");
}

// The search route reads its pages straight into the set that its line records: it accepts and
// refuses every body as the body reader does, with the same texts, and keeps each page that a
// view can have once, in the order sent.
TEST(BodyReader, TheSearchRoutesReaderKeepsOnlyThePagesALineRecords) {
  std::string every_page = R"({"pages":[)";
  while (every_page.size() < kBodyLimit - 16) every_page += "1999,0,70000,";
  // The loop adds 13 bytes at a time and stops once fewer than 17 are left, so with this ending
  // the body stays at least one byte under the limit. It is nearly as long as a body may be, yet
  // names only three pages that are kept.
  every_page += "3]}";
  // The accepted bodies cover defaults, both forms, repeats and pages out of range; the refused
  // ones cover empty text, wrong kinds, a repeated key, a number past any double, too many array
  // values, text that ends early and a body past the limit. A new kind of fault in the body reader
  // belongs here too, so that the two readers are compared on it.
  const std::string bodies[] = {
      "{}",
      "[]",
      R"(["fp"])",
      R"(["fp","q",3,[9,2,9]])",
      R"({"pages":[2,2,5],"hits":3,"query":"q"})",
      R"({"pages":[5,2,5,2000,1999,4294967295,0],"query_fp":"f"})",
      every_page,
      // Refusals, in the object and the array form.
      "",
      R"({"hits":null})",
      R"({"pages":[1,-2]})",
      R"({"pages":[[1]]})",
      R"({"pages":null})",
      R"({"pages":[1],"pages":[2]})",
      "{\"pages\":[1,2,\n\"3\",@@@",
      R"({"pages":[1,)" + std::string("1") + std::string(309, '0') + "]}",
      R"(["fp","q",3,[1],4])",
      R"(["fp","q",3,["1"]])",
      R"({"pages":[1,2)",
      "[1]",
      padded_tamper(kBodyLimit + 1),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    // The general reader gives the reference answer. It keeps the full list of pages, which the
    // search reader does not, so the lists themselves cannot be compared directly.
    const auto whole = parse_body<SearchAuditReq>(body);
    const auto bounded = parse_search_body(body);
    ASSERT_EQ(bounded.ok(), whole.ok());
    if (!whole.ok()) {
      // Compares the whole rejection, so a different line number or wording in the message fails
      // as well as a different status.
      EXPECT_EQ(bounded.error(), whole.error());
      continue;
    }
    // Puts the full list through SearchPages one page at a time, in the order sent, to get what
    // the search reader should have kept while reading.
    SearchPages pages;
    for (const std::uint32_t page : whole->pages) pages.add(page);
    EXPECT_EQ(bounded->pages, pages.pages());
    EXPECT_EQ(bounded->query_fp, whole->query_fp);
    EXPECT_EQ(bounded->query, whole->query);
    EXPECT_EQ(bounded->hits, whole->hits);
  }
  // States the result outright, since the loop above compares with SearchPages and would not
  // notice a rule that changed there. The second 5 goes as a repeat, 2000 and 4294967295 as out of
  // range, while 0 and 1999 stay.
  EXPECT_EQ(parse_search_body(R"({"pages":[5,2,5,2000,1999,4294967295,0]})")->pages,
            (std::vector<std::uint32_t>{5, 2, 1999, 0}));
  // Each round of the long body brings 1999 and 0 again and a 70000 that is out of range, so only
  // the first round adds pages, and the closing 3 is the last.
  EXPECT_EQ(parse_search_body(every_page)->pages, (std::vector<std::uint32_t>{1999, 0, 3}));
}

}  // namespace
}  // namespace vantrope::policy
