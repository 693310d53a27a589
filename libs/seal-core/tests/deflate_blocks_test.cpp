#include "../src/deflate_blocks.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <optional>
#include <string>
#include <vector>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/zip_craft.hpp"

namespace vantrope::core::detail {
namespace {

Bytes compress_whole(ByteView input, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(c, input.size()) + 5);
  const std::size_t n =
      libdeflate_deflate_compress(c, input.data(), input.size(), out.data(), out.size() - 5);
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

using vantrope::testing::inflate_raw;

Bytes text_of(std::size_t size) {
  std::string words;
  for (std::uint64_t i = 0; words.size() < size; ++i)
    words += std::to_string(i * 7919 % 1009) + ' ';
  words.resize(size);
  return Bytes(words.begin(), words.end());
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Whole streams of every block type (stored for noise, fixed for a few bytes, dynamic for text,
// several blocks when the statistics change), ending at every bit position in their last byte:
// each continued and joined before a final one reads back as all the inputs in order.
TEST(DeflateBlocksTest, ContinuedStreamsJoinIntoOne) {
  const Bytes base64_text = bytes_of(base64_encode(random_bytes(300000)));
  std::vector<Bytes> inputs = {
      {},
      {0x41},
      bytes_of("abcabcabc"),
      random_bytes(70000),
      text_of(200000),
      joined({text_of(40000), random_bytes(40000), Bytes(40000, 0), text_of(40000)}),
      base64_text};
  for (std::size_t n = 1; n <= 24; ++n) inputs.push_back(text_of(n * 37));
  std::vector<int> end_bits(8, 0);
  const Bytes tail = text_of(5000);
  const Bytes tail_stream = compress_whole(tail, 6);
  for (const int level : {1, 6, 12}) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE("input " + std::to_string(i) + " at level " + std::to_string(level));
      Bytes stream = compress_whole(inputs[i], level);
      ASSERT_FALSE(stream.empty());
      const auto final_block = find_final_block(stream);
      ASSERT_TRUE(final_block.has_value());
      ++end_bits[final_block->end_bit % 8];
      ASSERT_TRUE(inflate_raw(stream, inputs[i].size()) == inputs[i]) << "still whole";
      const std::size_t size = stream.size();
      stream.resize(size + 5);
      stream.resize(continue_after(stream.data(), size, *final_block));
      // Continued twice over: the marker leaves the stream at a block boundary, byte-aligned.
      const Bytes both = joined({stream, stream, tail_stream});
      const auto back = inflate_raw(both, 2 * inputs[i].size() + tail.size());
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(*back == joined({inputs[i], inputs[i], tail}));
    }
  }
  for (int b = 0; b < 8; ++b) EXPECT_GT(end_bits[b], 0) << "no stream ended at bit " << b;
}

TEST(DeflateBlocksTest, RefusesWhatIsNotOneWholeStream) {
  const Bytes stream = compress_whole(text_of(20000), 6);
  ASSERT_TRUE(find_final_block(stream).has_value());
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes reserved_type = stream;
  reserved_type[0] |= 0x06;  // block type 3
  Bytes not_final = stream;
  not_final[0] &= 0xFE;  // the walk runs off the end looking for more blocks
  const std::vector<Case> cases = {
      {"empty", {}},
      {"cut short", Bytes(stream.begin(), stream.end() - 3)},
      {"bytes after the final block", joined({stream, Bytes{0x00}})},
      {"reserved block type", reserved_type},
      {"no final block", not_final},
      {"stored lengths that disagree", Bytes{0x01, 0x05, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) EXPECT_FALSE(find_final_block(c.bytes).has_value()) << c.what;
}

}  // namespace
}  // namespace vantrope::core::detail
