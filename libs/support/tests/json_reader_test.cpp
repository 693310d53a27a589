/*
 * Checks a strict JSON reader through its two ways of use. One parses the whole text to a tree and
 * then takes a record's fields from it by hand; the other checks the text against constant rules
 * while it is being read, and so stops at the first fault in text order. Most tests run tables of
 * small texts and compare the kind of fault, often with its line and description. The rest cover
 * numbers too large for a double, reading without positions, a quick scan that splits an object
 * into raw values, and a sink that is handed elements as they are read.
 */
#include <gtest/gtest.h>

#include "vantrope/support/json_reader.hpp"

#include "vantrope/support/json_cursor.hpp"
#include "vantrope/testing/json_tree.hpp"

namespace vantrope::json {
namespace {

// The order counts twice: it is the place of each value in the array form of a record, and the
// index at which read_record hands the field to read_sample.
constexpr FieldSpec kFields[] = {
    {"id", Presence::Required},
    {"count", Presence::Required},
    {"label", Presence::Default},
    {"extra", Presence::Optional},
};
// The last value says whether the array form may end before its trailing fields that are not
// required; here it may not.
const RecordShape kShape{"struct Sample", kFields, false};
const RecordShape kLenientShape{"struct Sample", kFields, true};

// The initial values stand for fields that the text leaves out: label stays "default" and extra
// stays empty.
struct Sample {
  std::string id;
  std::uint32_t count = 0;
  std::string label = "default";
  std::optional<std::string> extra;
};

// Goes from text to tree to fields to values, and each VX_TRY_ASSIGN returns the first error to
// the caller. A field that the text lacks comes back as a null pointer. The required ones are used
// without a check, because read_record has already refused a record without them.
ReadResult<Sample> read_sample(std::string_view text, const RecordShape& shape = kShape) {
  VX_TRY_ASSIGN(root, parse_strict(text));
  VX_TRY_ASSIGN(f, read_record(root, shape));
  Sample s;
  VX_TRY_ASSIGN(id, as_text(*f[0], "id"));
  VX_TRY_ASSIGN(count, as_u32(*f[1], "count"));
  s.id = id;
  s.count = count;
  // Only the absence of the key keeps the default. A JSON null is a node like any other and goes
  // on to as_text, which refuses it as the wrong type.
  if (f[2]) {
    VX_TRY_ASSIGN(label, as_text(*f[2], "label"));
    s.label = label;
  }
  // For an optional field null means the same as absent, so both leave extra empty.
  if (f[3] && !f[3]->is_null()) {
    VX_TRY_ASSIGN(extra, as_text(*f[3], "extra"));
    s.extra = extra;
  }
  return s;
}

TEST(StrictReader, RecordCases) {
  // Numbers are judged as written: 4294967295 is the largest count, 4294967296 is out of range,
  // and so are -0, 1.0 and 1e0 although their values would fit. In array form this shape wants all
  // four values: three are too few, a fifth is trailing.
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
    // There is a fault to compare only if the reading failed; a text wrongly accepted is already
    // reported by the line above.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().fault, c.fault) << c.text << " -> " << r.error().describe();
    }
  }
}

TEST(StrictReader, ArrayFormMayEndBeforeOptionalsOnlyWhenTheFormatAllowsIt) {
  // Rules differ on a trailing optional: the server's records refuse, the sidecar's allow.
  static constexpr FieldSpec opt_last[] = {{"id", Presence::Required},
                                           {"extra", Presence::Optional}};
  const RecordShape strict{"struct T", opt_last, false};
  const RecordShape lenient{"struct T", opt_last, true};
  // One element for two fields: the strict shape refuses the record as too short, the lenient one
  // takes extra as absent.
  auto root = parse_strict(R"(["a"])");
  ASSERT_TRUE(root.ok());
  EXPECT_FALSE(read_record(*root, strict).ok());
  EXPECT_TRUE(read_record(*root, lenient).ok());
  // Two of the four fields are given here, so the lenient form passes over a trailing default as
  // well as a trailing optional.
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
  // A parser that calls itself for each bracket could run out of stack on this. It has to stop at
  // a limit, which lies somewhere from 100 levels, still accepted below, to this depth.
  const std::string deep(100000, '[');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fault, Fault::TooDeep);
  EXPECT_TRUE(parse_strict(std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(StrictReader, NumbersKeepHowTheyWereWritten) {
  // The largest unsigned 64-bit value, one more than that, and the smallest signed one. All three
  // parse; whether a number fits is decided only when it is asked for as a certain type.
  auto r = parse_strict("[18446744073709551615, 18446744073709551616, -9223372036854775808]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*as_u64(r->items[0], "a"), UINT64_MAX);
  EXPECT_FALSE(as_u64(r->items[1], "b").ok());
  EXPECT_EQ(*as_i64(r->items[2], "c"), INT64_MIN);
  // The largest unsigned value is a good number but too large for a signed one, so the same node
  // passes one check and fails the other.
  EXPECT_FALSE(as_i64(r->items[0], "a").ok());
}

// A record with a field of every rule, read by those rules.
constexpr FieldSpec kChildFields[] = {{"name", Presence::Required, rules::text},
                                      {"at", Presence::Default, rules::time}};
constexpr RecordShape kChildShape{"struct Child", kChildFields};
constexpr Rule kChild = rules::record(kChildShape);
// Other code here refers to these fields by index, 4 for items, 5 for child and 6 for by_name, and
// the array form follows the same order. A new field belongs at the end, or the indexes have to
// move with it.
constexpr FieldSpec kRuledFields[] = {
    {"id", Presence::Required, rules::text},
    {"count", Presence::Required, rules::u32},
    {"big", Presence::Default, rules::u64},
    {"flag", Presence::Default, rules::boolean},
    {"items", Presence::Default, rules::list(rules::u32)},
    {"child", Presence::Optional, kChild},
    {"by_name", Presence::Default, rules::map(kChild)},
};
constexpr RecordShape kRuledShape{"struct Ruled", kRuledFields};
constexpr Rule kRuled = rules::record(kRuledShape);

TEST(StrictReader, FirstFaultInReadingOrderDecides) {
  // Many texts go on with @@@, which is no JSON. A reader that parsed everything before looking at
  // the rules would report that as malformed; the fault expected here lies earlier in the text and
  // has to win.
  struct Case {
    const char* name;
    // A std::string, because two texts hold a zero byte in the middle. Those are built with their
    // length, 20 and 12, as they would otherwise end at that byte.
    std::string text;
    Fault fault;
    std::size_t line;
    const char* names;  // a part of the description
  } cases[] = {
      {"repeated key before a syntax error", "{\"id\":\"a\",\n\"id\":\"a\",\n@@@",
       Fault::RepeatedKey, 2, "`id`"},
      {"wrong type before a repeated key", "{\"count\":\"x\",\n\"count\":1}", Fault::WrongType, 1,
       "`count`"},
      {"text order, not field order", "{\"count\":-1,\n\"id\":5}", Fault::OutOfRange, 1, "`count`"},
      {"a value as soon as its key is read", "{\"id\":\"a\",\"flag\":1 @@@", Fault::WrongType, 1,
       "`flag`"},
      {"container of the wrong kind at once", "{\"items\":{\n@@@", Fault::WrongType, 1, "`items`"},
      {"list element before a syntax error", "{\"items\":[1,\n\"x\",@@@", Fault::WrongType, 2,
       "`items`"},
      {"nested record missing a field at its brace", "{\"child\":{\"x\":1},\n\"id\":5}",
       Fault::MissingKey, 1, "`name` in struct Child"},
      {"time text in a map entry", "{\"by_name\":{\"k\":{\"name\":\"n\",\"at\":\"later\"}},@@@",
       Fault::InvalidValue, 1, "`at`"},
      {"missing key before trailing text", "{\"id\":\"a\"}\n@", Fault::MissingKey, 1,
       "`count` in struct Ruled"},
      {"array form: a value before the syntax error", "[\"a\",\n-1,@@@", Fault::OutOfRange, 2,
       "`count`"},
      {"array form: one value too many", "[\"a\",1,2,true,[],null,{},\n3 @@@", Fault::Trailing, 2,
       "struct Ruled with 7 elements"},
      {"a syntax error inside a skipped value comes first", "{\"other\":[1,@@@],\"id\":5}",
       Fault::Malformed, 1, ""},
      {"repeated key before a zero byte", std::string("{\"id\":\"a\",\"id\":\"b\"\0}", 20),
       Fault::RepeatedKey, 1, "`id`"},
      {"zero byte inside the record", std::string("{\"id\":\"a\",\0}", 12), Fault::Malformed, 1,
       "zero byte"},
  };
  for (const Case& c : cases) {
    auto r = read_strict(c.text, kRuled);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().fault, c.fault) << c.name << ": " << r.error().describe();
    EXPECT_EQ(r.error().line, c.line) << c.name << ": " << r.error().describe();
    EXPECT_NE(r.error().describe().find(c.names), std::string::npos)
        << c.name << ": " << r.error().describe();
  }
}

TEST(StrictReader, CheckedTreeKeepsTheKnownFieldsOnly) {
  auto r = read_strict(
      R"({"x":{"deep":[1,{"y":null}]},"count":7,"id":"a","items":[4,4,9],"by_name":{"k":["n"],"k":["m"]},"child":null})",
      kRuled);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  // Five known fields are given: count, id, items, by_name and child.
  ASSERT_EQ(r->members.size(), 5u);  // the unknown member is not kept
  auto f = read_record(*r, kRuledShape);
  ASSERT_TRUE(f.ok());
  // Index 4 is the place of items in the field table, not in this text, where it comes fourth. A
  // list keeps equal values, unlike a record, which refuses a repeated key.
  EXPECT_EQ(*as_u32_list(*(*f)[4], "items"), (std::vector<std::uint32_t>{4, 4, 9}));
  EXPECT_TRUE((*f)[5]->is_null());
  // A map keeps a key given twice; its reader says which entry wins.
  EXPECT_EQ((*f)[6]->members.size(), 2u);
  // Null only where the field is optional.
  EXPECT_EQ(read_strict(R"({"id":"a","count":1,"flag":null})", kRuled).error().fault,
            Fault::WrongType);
  EXPECT_EQ(read_strict(R"({"id":"a","count":1,"items":[null]})", kRuled).error().fault,
            Fault::WrongType);
}

// nlohmann's parser refuses a number beyond a double as a syntax error; the rules read it as a
// number: skipped under a key that names no field, out of range in a number field.
TEST(StrictReader, NumbersBeyondADoubleAreNumbers) {
  // 1 and 309 zeros, that is 1e309, written without an exponent; the largest double is about
  // 1.8e308.
  const std::string digits310 = "1" + std::string(309, '0');
  // The size of the value decides, not the look of the number: 0e999999999999 is zero, 1e-400 is
  // merely tiny, and 0.0001e313 is 1e309 and so beyond. One exponent is itself too long for a
  // 64-bit integer.
  struct Case {
    std::string number;
    bool beyond;  // beyond the largest double
  } cases[] = {
      {"1e308", false},
      {"1.7976931348623157e308", false},
      {"1e-400", false},
      {"0e999999999999", false},
      {std::string(400, '0').replace(0, 2, "0."), false},
      {"1e400", true},
      {"-1e400", true},
      {"1.7976931348623159e308", true},
      {"0.0001e313", true},
      {"1E+99999999999999999999", true},
      {digits310, true},
      {"-" + digits310, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overflows_double(c.number), c.beyond) << c.number;
    // Under an unknown key, at any depth and beside other values.
    for (const std::string& text :
         {R"({"id":"a","count":1,"x":)" + c.number + "}",
          R"({"x":[)" + c.number + R"(,{"y":[)" + c.number + R"(]}],"id":"a","count":1})"}) {
      auto skipped = read_strict(text, kRuled);
      EXPECT_TRUE(skipped.ok()) << text << " -> " << skipped.error().describe();
    }
    // Both number fields want plain whole digits, so the numbers that fit a double are refused
    // here as well. The @@@ behind them shows that the fault is raised at the value.
    for (const std::string field : {"count", "big"}) {
      auto refused = read_strict(R"({"id":"a",")" + field + R"(":)" + c.number + ",@@@", kRuled);
      ASSERT_FALSE(refused.ok()) << field << " " << c.number;
      EXPECT_EQ(refused.error().fault, Fault::OutOfRange)
          << field << " " << c.number << " -> " << refused.error().describe();
    }
    // The tree keeps the number as it was written.
    auto tree = parse_strict("[" + c.number + "]");
    ASSERT_TRUE(tree.ok()) << c.number << " -> " << tree.error().describe();
    // This holds for the 310 digits too: a whole number that no integer type can hold is kept as a
    // float, with its text unchanged.
    EXPECT_EQ(tree->items.at(0).type, Node::Type::Float) << c.number;
    EXPECT_EQ(tree->items.at(0).text, c.number);
  }
  // One such number right after another: each keeps its own text.
  auto pair = parse_strict("[1e999,-1e999, 2e999 ,{\"x\":3e999},1]");
  ASSERT_TRUE(pair.ok()) << pair.error().describe();
  EXPECT_EQ(pair->items.at(0).text, "1e999");
  EXPECT_EQ(pair->items.at(1).text, "-1e999");
  EXPECT_EQ(pair->items.at(2).text, "2e999");
  EXPECT_EQ(pair->items.at(3).members.at(0).value.text, "3e999");
  // A plain number after the large ones is read as usual, so none of them shifts the texts or
  // values that follow.
  EXPECT_EQ(pair->items.at(4).unsigned_value, 1u);
  // Texts that only look like such numbers are what they are.
  auto text = parse_strict(R"(["1e400", "\"1e400"])");
  ASSERT_TRUE(text.ok());
  // The same characters inside quotes are a string and not a number, even with an escaped quote
  // right before them, as in the second element.
  EXPECT_EQ(text->items.at(0).text, "1e400");
  // Being large does not excuse bad syntax: a letter after the number or a leading zero is still
  // malformed.
  EXPECT_EQ(parse_strict("[1e400x]").error().fault, Fault::Malformed);
  EXPECT_EQ(parse_strict("[01e400]").error().fault, Fault::Malformed);
  // Positions after such a number are counted as written.
  auto after = read_strict("{\"x\":1e400,\n\"id\":7}", kRuled);
  // 1e300 fits a double and is as long as 1e400, so both texts have their fault at the same place
  // and must give the same column.
  auto same_length = read_strict("{\"x\":1e300,\n\"id\":7}", kRuled);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().line, 2u);
  EXPECT_EQ(after.error().column, same_length.error().column);
}

using vantrope::testing::same_tree;

// Read without positions, a sound text gives the same tree and a faulty one the same fault;
// only a number beyond a double, which the reader with positions shows the parser as a zero,
// is refused as malformed.
TEST(StrictReader, WithoutPositionsATextReadsAlikeButForNumbersBeyondADouble) {
  struct Case {
    const char* name;
    std::string text;
    // Set for the one row where the two ways of reading are meant to differ.
    bool beyond_a_double = false;
  } cases[] = {
      {"object form",
       R"({"id":"a","count":1,"big":18446744073709551615,"flag":true,"items":[1,2,3],)"
       R"("child":{"name":"c","at":"2026-03-02T09:00:00Z"},"by_name":{"x":{"name":"n"}},)"
       R"("unknown":[1.5,-2,{"y":null},"z"]})"},
      {"array form", R"(["a",1,2,false,[],null,{}])"},
      {"lines and escapes", "{\n\"id\": \"\\u00e9\\n\",\r\n\t\"count\": 0\n}\n"},
      {"repeated key", R"({"id":"a","count":1,"id":"b"})"},
      {"missing key", R"({"id":"a"})"},
      {"out of range", R"({"id":"a","count":4294967296})"},
      {"wrong type", R"({"id":1,"count":1})"},
      {"bad time", R"({"id":"a","count":1,"child":{"name":"c","at":"yesterday"}})"},
      {"malformed", R"({"id":"a",,"count":1})"},
      {"unexpected end", R"({"id":"a","count":)"},
      {"trailing", R"({"id":"a","count":1} x)"},
      {"raw control character", "{\"id\":\"a\tb\",\"count\":1}"},
      {"zero byte", std::string(R"({"id":"a","count":1})") + '\0'},
      {"too deep", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}"},
      {"beyond a double", R"({"id":"a","count":1,"x":1e400})", true},
  };
  for (const Case& c : cases) {
    auto followed = read_strict(c.text, kRuled);
    ParseOptions options;
    // The reading above uses the default options, which follow positions; this one does not, and
    // everything else about the two is equal.
    options.positions = false;
    auto quick = read_strict(c.text, kRuled, options);
    if (c.beyond_a_double) {
      EXPECT_TRUE(followed.ok()) << c.name;
      ASSERT_FALSE(quick.ok()) << c.name;
      EXPECT_EQ(quick.error().fault, Fault::Malformed) << c.name;
      // One reading succeeded and the other failed, so there is no tree or fault left to compare.
      continue;
    }
    ASSERT_EQ(quick.ok(), followed.ok()) << c.name;
    if (followed.ok()) {
      EXPECT_TRUE(same_tree(*quick, *followed)) << c.name;
    } else {
      // Fault and message must agree. Line and column are left out, as the quick reading does not
      // follow them.
      EXPECT_EQ(quick.error().fault, followed.error().fault) << c.name;
      EXPECT_EQ(quick.error().message, followed.error().message) << c.name;
    }
  }
}

// The quick scan finds each member's value as written, whatever its strings and nesting
// hold, and gives up on anything that is not an object of plain keys.
TEST(StrictReader, SplitMembersFindsEachValueAsWritten) {
  const auto split =
      split_members(" {\"a\": 1 ,\"b\":[1,{\"c\":\"}]\\\"\"}],\n\"d\" :\t\"x,}\" ,\"e\":{}}\r\n");
  ASSERT_TRUE(split.has_value());
  // Values come without the space around them but otherwise byte for byte. In "b" the string holds
  // }] and an escaped quote, none of which may end the list, and in "d" the comma and brace belong
  // to the string.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", R"([1,{"c":"}]\""}])"}, {"d", R"("x,}")"}, {"e", "{}"}};
  ASSERT_EQ(split->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*split)[i].key, expected[i].first);
    EXPECT_EQ((*split)[i].value, expected[i].second);
  }
  // An empty object is a result with no members, which differs from giving up.
  EXPECT_EQ(split_members("{ }").value().size(), 0u);

  // Giving up does not mean that the text is bad JSON: a key with an escape or a byte outside
  // ASCII is sound, yet refused here. A caller has to fall back on the full reader, not report an
  // error.
  for (const std::string text :
       {"[1]", "", "{", R"({"a":1)", R"({"a":1} x)", R"({"a":])", R"({"a\n":1})",
        "{\"\xC3\xA9\":1}", R"({"a" 1})", R"({a:1})", R"({"a":"1})", R"({"a":1,})"})
    EXPECT_FALSE(split_members(text).has_value()) << text;
}

// Takes the entries of `by_name` and the elements of a list of records as they are read.
struct Taken {
  // Empty for the elements of a list, which have no key.
  std::string key;
  std::string name;
  std::size_t line = 0;
};
// One container for the sink stands directly in this record, the other, by_name, lies a level
// deeper inside ruled, so both depths are covered.
constexpr FieldSpec kHolderFields[] = {
    {"first", Presence::Default, rules::list(kChild)},
    {"ruled", Presence::Required, kRuled},
};
constexpr RecordShape kHolderShape{"struct Holder", kHolderFields};
constexpr Rule kHolder = rules::record(kHolderShape);

// Keeps what the reader hands over, in the order of the calls. The reader asks takes() about a
// container, and passes the elements of those accepted to take() instead of keeping them in the
// tree.
class Collector final : public ElementSink {
 public:
  bool takes(const Rule& container) const override {
    // Rules are told apart by address and not by content, so the reader has to pass the very
    // objects in these tables. Two lists with equal rules would otherwise be confused.
    return &container == &kRuledFields[6].rule || &container == &kHolderFields[0].rule;
  }
  void take(const Rule&, std::string key, Node element) override {
    // The element has passed its rules before it comes here, so reading it again should succeed.
    // The "?" would make a failure show in the compared list.
    auto f = read_record(element, kChildShape);
    taken.push_back({std::move(key), f.ok() ? *as_text(*(*f)[0], "name") : "?", element.line});
  }
  std::vector<Taken> taken;
};

TEST(StrictReader, ASinkTakesTheElementsOfTheContainersItNamesAndTheReadingGoesOn) {
  // The names expected from the sink are listed for failing texts too: what was read before the
  // fault has been handed over by then. A sink must therefore be able to drop its elements when
  // the whole reading fails.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> taken;  // key:name, in text order
    std::optional<Fault> fault;      // of the whole reading
  } cases[] = {
      {"entries in text order, a repeated key kept",
       "{\"ruled\":{\"id\":\"a\",\"count\":1,\"by_name\":{\"k\":{\"name\":\"n\"},\n"
       "\"j\":[\"m\"],\"k\":{\"x\":[1],\"name\":\"o\"}},\"items\":[3]},"
       "\"first\":[{\"name\":\"p\"},[\"q\"]]}",
       {"k:n", "j:m", "k:o", ":p", ":q"},
       std::nullopt},
      {"a fault after the entries is still the one reported",
       "{\"ruled\":{\"id\":\"a\",\"by_name\":{\"k\":{\"name\":\"n\"}}}}",
       {"k:n"},
       Fault::MissingKey},
      {"a syntax error at the end",
       "{\"first\":[{\"name\":\"p\"},{\"name\":\"q\"}],@@@",
       {":p", ":q"},
       Fault::Malformed},
      {"an entry its rules refuse never reaches the sink",
       "{\"first\":[{\"name\":\"p\"},{\"name\":5}],\"ruled\":{}}",
       {":p"},
       Fault::WrongType},
      {"a list given as an object is refused at once",
       "{\"first\":{},\"ruled\":{}}",
       {},
       Fault::WrongType},
  };
  for (const Case& c : cases) {
    // A new sink for each case, so that no elements carry over. The options hold only a pointer to
    // it, so it has to live until the reading is done.
    Collector sink;
    ParseOptions options;
    options.sink = &sink;
    auto r = read_strict(c.text, kHolder, options);
    std::vector<std::string> taken;
    // Gives "k:n" for a map entry and ":p" for a list element, whose key is empty.
    for (const Taken& t : sink.taken) taken.push_back(t.key + ":" + t.name);
    EXPECT_EQ(taken, c.taken) << c.name;
    if (c.fault) {
      ASSERT_FALSE(r.ok()) << c.name;
      // The same fault as without the sink.
      auto alone = read_strict(c.text, kHolder);
      ASSERT_FALSE(alone.ok()) << c.name;
      EXPECT_EQ(r.error().describe(), alone.error().describe()) << c.name;
      EXPECT_EQ(r.error().fault, *c.fault) << c.name << ": " << r.error().describe();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().describe();
    // The tree holds the containers empty, and the rest as without the sink.
    auto holder = read_record(*r, kHolderShape);
    // Empty containers still count as present, so the record is read by its shape as usual, with
    // ruled found although its entries went elsewhere.
    ASSERT_TRUE(holder.ok());
    EXPECT_TRUE((*holder)[0]->items.empty());
    auto ruled = read_record(*(*holder)[1], kRuledShape);
    ASSERT_TRUE(ruled.ok());
    EXPECT_TRUE((*ruled)[6]->members.empty());
    // The sink did not name this list, so its elements stay in the tree.
    EXPECT_EQ(*as_u32_list(*(*ruled)[4], "items"), std::vector<std::uint32_t>{3});
    // Where each element stood.
    EXPECT_EQ(sink.taken.at(0).line, 1u);
    EXPECT_EQ(sink.taken.at(1).line, 2u);
  }
}

}  // namespace
}  // namespace vantrope::json
