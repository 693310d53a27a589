/*
 * Checks the text-to-JSON steps behind the viewer without any document or broker. compose_segments
 * cuts text into one paragraph block per non-blank line, each holding plain runs and recognised
 * tags, and adds what a fact table knows of a tag; scan_segments takes such blocks and sets
 * resolved to false on the sealed segments. The cases share three constant fact tables: one empty,
 * one whose entries hold no value and one whose entries do. The cutting cases are rows of a table
 * compared as parsed JSON, and a separate test pins the written form.
 */
#include <gtest/gtest.h>

#include <string>

#include "viewer/sealed_segments.hpp"

namespace vantrope::desktop {
namespace {

using nlohmann::json;

const AtomFacts kNoFacts;
// The third field is the restored value. With nullopt the facts still add atom_type, risk and
// resolved true, but the segment's text stays the tag.
const AtomFacts kSealedFacts = {
    {"VX:0A1B2C3D", {"person", "높음", std::nullopt}},
    {"VX:FFFFFFFF", {"amount", "매우높음", std::nullopt}},
};
// Tokens, types and risks equal those of kSealedFacts, so a different answer can come only from
// the values: text turns into the value while token stays.
const AtomFacts kRestoredFacts = {
    {"VX:0A1B2C3D", {"person", "높음", "김민수"}},
    {"VX:FFFFFFFF", {"amount", "매우높음", "48,000,000원"}},
};

// A tag is exactly "[VX:", eight characters from 0-9 or A-F, and "]". A near miss stays in the
// plain run around it, so the row with five of them expects one segment. Empty runs give no
// segment: two tags side by side give two, not three. U+3000 counts as blank, but a line with
// other text keeps its blanks and its \r.
TEST(ComposeSegments, CutsLinesIntoPlainAndTagSegments) {
  const struct {
    const char* name;
    std::string text;
    const AtomFacts& facts;
    const char* blocks;  // the expected answer as JSON
  } cases[] = {
      {"empty text", "", kNoFacts, "[]"},
      {"blank lines only", "\n \t\n\r\n\u3000\n", kNoFacts, "[]"},
      {"plain line", "hello", kNoFacts,
       R"([{"segments":[{"sealed":false,"text":"hello"}],"type":"paragraph"}])"},
      {"tag without facts", "word [VX:0A1B2C3D] word", kNoFacts,
       R"([{"segments":[{"sealed":false,"text":"word "},
          {"resolved":false,"sealed":true,"text":"[VX:0A1B2C3D]","token":"VX:0A1B2C3D"},
          {"sealed":false,"text":" word"}],"type":"paragraph"}])"},
      {"tag with sealed facts keeps the tag", "word [VX:0A1B2C3D] word", kSealedFacts,
       R"([{"segments":[{"sealed":false,"text":"word "},
          {"atom_type":"person","resolved":true,"risk":"높음","sealed":true,
           "text":"[VX:0A1B2C3D]","token":"VX:0A1B2C3D"},
          {"sealed":false,"text":" word"}],"type":"paragraph"}])"},
      {"tag with restored facts shows the value", "word [VX:0A1B2C3D] word", kRestoredFacts,
       R"([{"segments":[{"sealed":false,"text":"word "},
          {"atom_type":"person","resolved":true,"risk":"높음","sealed":true,
           "text":"김민수","token":"VX:0A1B2C3D"},
          {"sealed":false,"text":" word"}],"type":"paragraph"}])"},
      {"a tag the facts do not hold", "[VX:12345678]", kSealedFacts,
       R"([{"segments":[{"resolved":false,"sealed":true,"text":"[VX:12345678]",
          "token":"VX:12345678"}],"type":"paragraph"}])"},
      {"tags at the very start and end", "[VX:0A1B2C3D] middle [VX:FFFFFFFF]", kSealedFacts,
       R"([{"segments":[
          {"atom_type":"person","resolved":true,"risk":"높음","sealed":true,
           "text":"[VX:0A1B2C3D]","token":"VX:0A1B2C3D"},
          {"sealed":false,"text":" middle "},
          {"atom_type":"amount","resolved":true,"risk":"매우높음","sealed":true,
           "text":"[VX:FFFFFFFF]","token":"VX:FFFFFFFF"}],"type":"paragraph"}])"},
      {"two tags side by side", "[VX:0A1B2C3D][VX:00000000]", kNoFacts,
       R"([{"segments":[
          {"resolved":false,"sealed":true,"text":"[VX:0A1B2C3D]","token":"VX:0A1B2C3D"},
          {"resolved":false,"sealed":true,"text":"[VX:00000000]","token":"VX:00000000"}],
          "type":"paragraph"}])"},
      {"lower-case digits, seven digits, no brackets and nine digits stay plain",
       "[VX:0a1b2c3d] [VX:1234567] VX:12345678 [vx:12345678] [VX:123456789]", kSealedFacts,
       R"([{"segments":[{"sealed":false,
          "text":"[VX:0a1b2c3d] [VX:1234567] VX:12345678 [vx:12345678] [VX:123456789]"}],
          "type":"paragraph"}])"},
      {"a tag inside brackets", "[[VX:ABCDEF01]]", kNoFacts,
       R"([{"segments":[{"sealed":false,"text":"["},
          {"resolved":false,"sealed":true,"text":"[VX:ABCDEF01]","token":"VX:ABCDEF01"},
          {"sealed":false,"text":"]"}],"type":"paragraph"}])"},
      {"blanks and a carriage return stay in their segment", "  word  \r", kNoFacts,
       R"([{"segments":[{"sealed":false,"text":"  word  \r"}],"type":"paragraph"}])"},
      {"one block per non-blank line, in order", "first\n\n  \nsecond [VX:FFFFFFFF]\n",
       kSealedFacts,
       R"([{"segments":[{"sealed":false,"text":"first"}],"type":"paragraph"},
          {"segments":[{"sealed":false,"text":"second "},
           {"atom_type":"amount","resolved":true,"risk":"매우높음","sealed":true,
            "text":"[VX:FFFFFFFF]","token":"VX:FFFFFFFF"}],"type":"paragraph"}])"},
      {"Korean text around a tag", "계약금 [VX:FFFFFFFF]을 지급한다", kNoFacts,
       R"([{"segments":[{"sealed":false,"text":"계약금 "},
          {"resolved":false,"sealed":true,"text":"[VX:FFFFFFFF]","token":"VX:FFFFFFFF"},
          {"sealed":false,"text":"을 지급한다"}],"type":"paragraph"}])"},
  };
  for (const auto& c : cases) {
    // Parsed values are compared, so key order and line breaks in the rows do not matter, while
    // the order of blocks and segments does. A row with malformed JSON throws here and ends the
    // test before the later rows.
    EXPECT_EQ(compose_segments(c.text, c.facts), json::parse(c.blocks)) << c.name;
  }
}

TEST(ComposeSegments, WritesKeysInAscendingOrder) {
  const json blocks = compose_segments("a [VX:0A1B2C3D]", kSealedFacts);
  EXPECT_EQ(blocks.dump(),
            R"([{"segments":[{"sealed":false,"text":"a "},)"
            R"({"atom_type":"person","resolved":true,"risk":"높음","sealed":true,)"
            R"("text":"[VX:0A1B2C3D]","token":"VX:0A1B2C3D"}],"type":"paragraph"}])");
}

TEST(ScanSegments, MarksEverySealedSegmentUnresolvedAndLeavesTheRest) {
  // With kSealedFacts the first tag starts as resolved true and must turn false while keeping
  // atom_type and risk; the second has no facts and is false from the start.
  json blocks = compose_segments("x [VX:0A1B2C3D] [VX:12345678]\nplain", kSealedFacts);
  blocks.push_back(json{{"type", "paragraph"}});                             // no segments
  blocks.push_back(json{{"segments", "not an array"}});                      // left alone
  blocks.push_back(json::array({1, 2}));                                     // not an object
  // Just the JSON value true marks a segment as sealed, so the string "true" gains no resolved
  // key. On a sealed one, resolved is overwritten whatever it held (7 becomes false) and added
  // where absent. The bare 3 passes through.
  blocks.push_back(json{{"segments", json::array({json{{"sealed", "true"}},  // not the value true
                                                  json{{"sealed", true}, {"resolved", 7}},
                                                  json{{"sealed", true}}, 3})}});
  const json scanned = scan_segments(blocks);
  const json expected = json::parse(R"([
      {"segments":[{"sealed":false,"text":"x "},
        {"atom_type":"person","resolved":false,"risk":"높음","sealed":true,
         "text":"[VX:0A1B2C3D]","token":"VX:0A1B2C3D"},
        {"sealed":false,"text":" "},
        {"resolved":false,"sealed":true,"text":"[VX:12345678]","token":"VX:12345678"}],
       "type":"paragraph"},
      {"segments":[{"sealed":false,"text":"plain"}],"type":"paragraph"},
      {"type":"paragraph"},
      {"segments":"not an array"},
      [1,2],
      {"segments":[{"sealed":"true"},{"resolved":false,"sealed":true},
                   {"resolved":false,"sealed":true},3]}])");
  EXPECT_EQ(scanned, expected);
  EXPECT_EQ(scan_segments(json::array()), json::array());
}

}  // namespace
}  // namespace vantrope::desktop
