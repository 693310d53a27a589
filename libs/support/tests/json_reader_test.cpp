#include <gtest/gtest.h>

#include "vantrope/support/json_reader.hpp"

namespace vantrope::json {
namespace {

constexpr FieldSpec kFields[] = {
    {"id", Presence::Required},
    {"count", Presence::Required},
    {"label", Presence::Default},
    {"extra", Presence::Optional},
};
const RecordShape kShape{"struct Sample", kFields, false};
const RecordShape kLenientShape{"struct Sample", kFields, true};

struct Sample {
  std::string id;
  std::uint32_t count = 0;
  std::string label = "default";
  std::optional<std::string> extra;
};

ReadResult<Sample> read_sample(std::string_view text, const RecordShape& shape = kShape) {
  VX_TRY_ASSIGN(root, parse_strict(text));
  VX_TRY_ASSIGN(f, read_record(root, shape));
  Sample s;
  VX_TRY_ASSIGN(id, as_text(*f[0], "id"));
  VX_TRY_ASSIGN(count, as_u32(*f[1], "count"));
  s.id = id;
  s.count = count;
  if (f[2]) {
    VX_TRY_ASSIGN(label, as_text(*f[2], "label"));
    s.label = label;
  }
  if (f[3] && !f[3]->is_null()) {
    VX_TRY_ASSIGN(extra, as_text(*f[3], "extra"));
    s.extra = extra;
  }
  return s;
}

TEST(StrictReader, RecordCases) {
  struct Case {
    const char* text;
    bool ok;
    Fault fault;  // when !ok
  } cases[] = {
      {R"({"id":"a","count":1})", true, {}},
      {R"({"count":1,"id":"a","unknown":{"x":[1,2,{"y":null}]}})", true, {}},
      {R"({"id":"a","count":1,"id":"a"})", false, Fault::RepeatedKey},
      {R"({"Id":"a","count":1})", false, Fault::MissingKey},
      {R"({"id":"a","count":1,"label":null})", false, Fault::WrongType},
      {R"({"id":"a","count":1,"extra":null})", true, {}},
      {R"(["a",1])", false, Fault::WrongLength},  // ends before an optional
      {R"(["a",1,"l"])", false, Fault::WrongLength},
      {R"(["a",1,"l",null])", true, {}},
      {R"(["a"])", false, Fault::WrongLength},
      {R"(["a",1,"l",null,5])", false, Fault::Trailing},
      {R"({"id":"a","count":4294967295})", true, {}},
      {R"({"id":"a","count":4294967296})", false, Fault::OutOfRange},
      {R"({"id":"a","count":-0})", false, Fault::OutOfRange},
      {R"({"id":"a","count":-1})", false, Fault::OutOfRange},
      {R"({"id":"a","count":1.0})", false, Fault::OutOfRange},
      {R"({"id":"a","count":1e0})", false, Fault::OutOfRange},
      {R"({"id":"a","count":"1"})", false, Fault::WrongType},
      {R"({"id":"a","count":01})", false, Fault::Malformed},
      {"\xEF\xBB\xBF{\"id\":\"a\",\"count\":1}", false, Fault::Malformed},
      {"{\"id\":\"a\",\"count\":1}  \r\n\t", true, {}},
      {R"({"id":"a","count":1} x)", false, Fault::Trailing},
      {R"({"id":"a","count":1}{})", false, Fault::Trailing},
      {R"({"id":"a","count":1)", false, Fault::UnexpectedEnd},
      {R"({"id":"a","count":1,})", false, Fault::Malformed},
      {R"({"id":"\ud800","count":1})", false, Fault::Malformed},
      {"{\"id\":\"\xC3\x28\",\"count\":1}", false, Fault::Malformed},
      {"{\"id\":\"a\x01\",\"count\":1}", false, Fault::Malformed},
      {R"("just a string")", false, Fault::WrongType},
      {"", false, Fault::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto r = read_sample(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : " -> " + r.error().describe());
    if (!c.ok && !r.ok())
      EXPECT_EQ(r.error().fault, c.fault) << c.text << " -> " << r.error().describe();
  }
}

TEST(StrictReader, ArrayFormMayEndBeforeOptionalsOnlyWhenTheFormatAllowsIt) {
  // Rules differ on a trailing optional: the server's records refuse, the sidecar's allow.
  static constexpr FieldSpec opt_last[] = {{"id", Presence::Required},
                                           {"extra", Presence::Optional}};
  const RecordShape strict{"struct T", opt_last, false};
  const RecordShape lenient{"struct T", opt_last, true};
  auto root = parse_strict(R"(["a"])");
  ASSERT_TRUE(root.ok());
  EXPECT_FALSE(read_record(*root, strict).ok());
  EXPECT_TRUE(read_record(*root, lenient).ok());
  EXPECT_TRUE(read_sample(R"(["a",1])", kLenientShape).ok());
}

TEST(StrictReader, ErrorsSayWhereTheyWereFound) {
  auto r = read_sample("{\n  \"id\": \"a\",\n  \"count\": 1,\n  \"id\": \"b\"\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fault, Fault::RepeatedKey);
  EXPECT_EQ(r.error().line, 4u);
  EXPECT_NE(r.error().describe().find("`id`"), std::string::npos);
  EXPECT_NE(r.error().describe().find("struct Sample"), std::string::npos);
}

TEST(StrictReader, DeepNestingIsRefusedNotRecursed) {
  const std::string deep(100000, '[');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fault, Fault::TooDeep);
  EXPECT_TRUE(parse_strict(std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(StrictReader, NumbersKeepHowTheyWereWritten) {
  auto r = parse_strict("[18446744073709551615, 18446744073709551616, -9223372036854775808]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*as_u64(r->items[0], "a"), UINT64_MAX);
  EXPECT_FALSE(as_u64(r->items[1], "b").ok());
  EXPECT_EQ(*as_i64(r->items[2], "c"), INT64_MIN);
  EXPECT_FALSE(as_i64(r->items[0], "a").ok());
}

}  // namespace
}  // namespace vantrope::json
