// Audit lines in both forms, the composed details and the audit query.
#include <gtest/gtest.h>

#include "vantrope/policy-server/audit.hpp"

namespace vantrope::policy {
namespace {

// Turns a literal into a time for the expected values. It takes the parse result without a check,
// so pass it only text that parses.
UtcTime at(std::string_view text) { return parse_rfc3339(text).value(); }

TEST(AuditLine, WritesTheFiveMembersInOrderAndReadsBack) {
  // The time has seven fractional digits, so the comparison below shows how the writer pads:
  // .1234567 comes out as .123456700. The absent document tests how a missing id is written.
  const AuditEvent registered{at("2026-03-02T09:15:04.1234567Z"), "device_registered", std::nullopt,
                              "device_1122334455667788", "lab PC"};
  const std::string line = audit_line(registered);
  // An id that is absent is still written, as null, so a line has the same five members whatever
  // the event. The line feed is part of what audit_line returns.
  EXPECT_EQ(line, R"({"at":"2026-03-02T09:15:04.123456700Z","event":"device_registered",)"
                  R"("document_id":null,"device_id":"device_1122334455667788","detail":"lab PC"})"
                  "\n");
  // The line goes in with its line feed still on it, so the reader has to accept that ending.
  auto back = read_audit_line(line);
  ASSERT_TRUE(back.ok()) << back.error().describe();
  EXPECT_EQ(back.value(), registered);

  // A detail with a quotation mark and a line feed stays on one line and comes back whole.
  const AuditEvent tamper{at("2026-03-02T09:15:04Z"), "tamper_reported", "doc_1", "device_2",
                          "digest \"x\"\nmismatch"};
  const std::string tamper_line = audit_line(tamper);
  // find gives the first line feed, so equality with the last position proves that there is no
  // other. A raw one from the detail would split the event over two lines of the log.
  EXPECT_EQ(tamper_line.find('\n'), tamper_line.size() - 1);
  EXPECT_NE(tamper_line.find(R"("detail":"digest \"x\"\nmismatch"})"), std::string::npos);
  EXPECT_EQ(read_audit_line(tamper_line).value(), tamper);
}

TEST(AuditLine, ReaderTakesBothFormsAndRefusesTheRest) {
  struct Case {
    const char* line;
    bool valid;
  };
  // The object form may leave out both ids and may carry unknown members, but needs the time,
  // event and detail, each once. The array form has no names to go by, so it must have exactly
  // five values: four or six are refused. A time without an offset, text after the value, a
  // byte-order mark and an empty line are refused too.
  const Case cases[] = {
      {R"({"at":"2026-03-02T09:15:04Z","event":"e","detail":"d"})", true},
      {R"({"at":"2026-03-02T09:15:04Z","event":"e","document_id":"x","detail":"d","more":[1]})",
       true},
      {R"(["2026-03-02T09:15:04Z","e","doc",null,"d"])", true},
      {R"(["2026-03-02T09:15:04Z","e",null,null])", false},
      {R"(["2026-03-02T09:15:04Z","e",null,null,"d","extra"])", false},
      {R"({"at":"2026-03-02T09:15:04Z","event":"e"})", false},
      {R"({"at":"2026-03-02T09:15:04Z","event":"e","detail":"d","detail":"d"})", false},
      {R"({"at":"2026-03-02T09:15:04","event":"e","detail":"d"})", false},
      {R"({"at":"2026-03-02T09:15:04Z","event":"e","detail":"d"} x)", false},
      {"\xEF\xBB\xBF{\"at\":\"2026-03-02T09:15:04Z\",\"event\":\"e\",\"detail\":\"d\"}", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_audit_line(c.line).ok(), c.valid) << c.line;
  // An offset is converted when the line is read: 18:15:04 at +09:00 equals 09:15:04 in UTC, which
  // is what the comparison expects.
  auto array = read_audit_line(R"(["2026-03-02T18:15:04+09:00","e","doc",null,"d"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array.value(), (AuditEvent{at("2026-03-02T09:15:04Z"), "e", "doc", std::nullopt, "d"}));
}

TEST(AuditLine, AnswerValueKeepsEveryKeyInByteOrder) {
  const AuditEvent e{at("2026-03-02T09:15:04.5Z"), "revoked", "doc_1", std::nullopt, "x"};
  // The order here differs from that of a log line: detail comes second, and device_id before
  // document_id. The half second is written with three digits, .500, where the seven digits of the
  // first test needed nine.
  EXPECT_EQ(audit_event_to_value(e).dump(),
            R"({"at":"2026-03-02T09:15:04.500Z","detail":"x","device_id":null,)"
            R"("document_id":"doc_1","event":"revoked"})");
}

TEST(AuditDetail, ComposedTexts) {
  // Page 2 stands twice on purpose: the composed text lists the pages as they are passed and does
  // not merge repeats.
  const std::uint32_t search_pages[] = {2, 2, 5};
  const std::uint32_t groups[] = {1, 3};
  struct Case {
    std::string got;
    std::string_view expected;
  };
  // A fraction is written with no digits, three or nine, as the value needs. A checkpoint is cut
  // to 16 bytes: "chunk-1 released" is exactly 16, so the rest goes. Thirteen digits and a
  // three-byte syllable also make 16, so the syllable stays and only the z is dropped.
  const Case cases[] = {
      {detail_lease_issued("lease_0a", "human_view", at("2026-03-02T09:20:04.1234567Z")),
       "lease=lease_0a purpose=human_view expires=2026-03-02 09:20:04.123456700 UTC"},
      {detail_time(at("2026-03-02T09:20:04Z")), "2026-03-02 09:20:04 UTC"},
      {detail_time(at("2026-03-02T09:20:04.25Z")), "2026-03-02 09:20:04.250 UTC"},
      {detail_key_destroy_approval(1, 3), "다중 승인 진행 1/3"},
      {detail_session("sess_1"), "session=sess_1"},
      {detail_viewer_search("s", "fp", 3, search_pages),
       "session=s query_fp=fp hits=3 pages=[2, 2, 5]"},
      {detail_viewer_search("s", "fp", 0, {}), "session=s query_fp=fp hits=0 pages=[]"},
      {detail_ai_checkpoint("s", 7, "chunk-1 released and more"),
       "session=s group=7 checkpoint=chunk-1 released"},
      {detail_ai_checkpoint("s", 0, "short"), "session=s group=0 checkpoint=short"},
      // Fifteen ASCII bytes and a three-byte syllable: the cut falls inside it, so it goes.
      {detail_ai_checkpoint("s", 1, "123456789012345\xED\x95\x9C"),
       "session=s group=1 checkpoint=123456789012345"},
      {detail_ai_checkpoint("s", 1, "1234567890123\xED\x95\x9Cz"),
       "session=s group=1 checkpoint=1234567890123\xED\x95\x9C"},
      {detail_ai_completed("s", "conn", groups, "LOCKED"),
       "session=s connector=conn groups=[1, 3] \xE2\x86\x92 LOCKED"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
  EXPECT_EQ(kDetailKeyDestroyed, "서버 키 조각 영구 폐기 \xE2\x80\x94 복구 불가");
}

TEST(AuditQueryReader, FormDataRules) {
  struct Case {
    std::string_view query;
    std::optional<std::string> document_id;
  };
  // No value at all means that the field is absent, while an empty text means that it was sent
  // without content, with or without an equals sign. Names are decoded before they are compared,
  // so document%5Fid matches, but letter case counts. Empty pairs between ampersands are skipped.
  // The byte FF is not UTF-8 and becomes the replacement character; %zz is no valid escape and
  // stays as it is.
  const Case cases[] = {
      {"", std::nullopt},
      {"other=1", std::nullopt},
      {"document_id=doc_1", "doc_1"},
      {"document_id=", ""},
      {"document_id", ""},
      {"a=1&&document_id=x%20y+z&b", "x y z"},
      {"document%5Fid=%ED%95%9C", "\xED\x95\x9C"},
      {"document_id=%FF%zz", "\xEF\xBF\xBD%zz"},
      {"Document_id=1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto q = read_audit_query(c.query);
    ASSERT_TRUE(q.ok()) << c.query;
    EXPECT_EQ(q->document_id, c.document_id) << c.query;
  }
  // The two values are equal and another field stands between them, so the refusal rests on the
  // repeated name alone.
  auto twice = read_audit_query("document_id=a&x=1&document_id=a");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(),
            (Rejection{400, "Failed to deserialize query string: duplicate field `document_id`"}));
}

}  // namespace
}  // namespace vantrope::policy
