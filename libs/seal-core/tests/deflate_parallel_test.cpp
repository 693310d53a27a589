/*
 * Compresses input in blocks on several threads and checks that the result is one raw DEFLATE
 * stream holding the original bytes. The same inputs go in whole, cut into uneven pieces, and
 * through a sink that receives the output as it is made. Inflating is done by separate code, the
 * shared test helper or zlib itself, and the checksum is compared with zlib's. The last test
 * covers how many threads are chosen for a given size.
 */
#include "../src/deflate_parallel.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/cores.hpp"
#include "vantrope/testing/zip_craft.hpp"

namespace vantrope::core::detail {
namespace {

// The pieces joined, then inflated raw; nothing unless it ends exactly with the final block.
std::optional<Bytes> inflate_raw(const DeflatedStream& deflated, std::size_t expected) {
  Bytes stream;
  // Each piece is an offset and a length in the shared buffer, so the pieces have to be copied in
  // list order to form the stream. The recorded size must equal their sum.
  for (const auto& [start, size] : deflated.pieces)
    stream.insert(stream.end(), deflated.buffer.get() + start,
                  deflated.buffer.get() + start + size);
  if (stream.size() != deflated.size) return std::nullopt;
  return vantrope::testing::inflate_raw(stream, expected);
}

// The piece must not be empty, or the loop would never reach the size. The last copy is cut to
// fit.
Bytes repeated(const Bytes& piece, std::size_t size) {
  Bytes out;
  while (out.size() < size) out.insert(out.end(), piece.begin(), piece.end());
  out.resize(size);
  return out;
}

TEST(DeflateParallelTest, OneStreamThatInflatesToTheInputAtAnyBlockCount) {
  constexpr std::size_t kBlock = kDeflateBlockSize;
  std::string words;
  for (std::uint64_t i = 0; words.size() < 5 * kBlock; ++i)
    words += std::to_string(i * 7919 % 100003) + ' ';
  const Bytes text(words.begin(), words.end());
  // The extra 777 bytes leave a short last block after two full ones.
  const Bytes noise = random_bytes(2 * kBlock + 777);
  // A random piece repeated: every block past the first compresses only by matches that reach
  // back into the block before it, through the preset dictionary.
  const Bytes echo = repeated(random_bytes(20000), 4 * kBlock);
  struct Case {
    const char* what;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"one block less one", Bytes(text.begin(), text.begin() + kBlock - 1)},
      {"one block", Bytes(text.begin(), text.begin() + kBlock)},
      {"one block and one", Bytes(text.begin(), text.begin() + kBlock + 1)},
      {"text", text},
      {"noise", noise},
      {"echo", echo},
  };
  for (const Case& c : cases) {
    // Eight threads are more than the small inputs have blocks, and one thread takes the path
    // without helpers.
    for (const unsigned threads : {1u, 3u, 8u}) {
      const auto stream = deflate_parallel(c.input, 6, threads);
      ASSERT_TRUE(stream.has_value()) << c.what;
      const auto back = inflate_raw(*stream, c.input.size());
      ASSERT_TRUE(back.has_value()) << c.what << " on " << threads;
      EXPECT_TRUE(*back == c.input) << c.what << " on " << threads;
      // The checksum covers the uncompressed input, so it must not depend on the thread count.
      EXPECT_EQ(stream->crc, crc32_z(0, c.input.data(), c.input.size())) << c.what;
    }
  }
  // Pieces, empty ones among them, cut inside blocks and inside the window before a block,
  // make the stream of the joined input, byte for byte.
  const std::vector<Case> long_cases = {
      {"text", text}, {"echo", echo}, {"noise", random_bytes(3 * kBlock)}};
  for (const Case& c : long_cases) {
    const ByteView all(c.input);
    const std::size_t n = all.size();
    // The fifth piece runs from 10,000 bytes before the first block boundary to 10,000 past the
    // second, so it crosses both. The lengths add up to n, with the last byte on its own; the
    // inputs need well over two blocks, or the subtraction would wrap.
    const std::vector<ByteView> pieces = {all.first(0),
                                          all.subspan(0, 100),
                                          all.subspan(100, kBlock - 10'000 - 100),
                                          all.subspan(kBlock - 10'000, 0),
                                          all.subspan(kBlock - 10'000, kBlock + 20'000),
                                          all.subspan(2 * kBlock + 10'000, n - 2 * kBlock - 10'001),
                                          all.last(1)};
    const auto joined = deflate_parallel(all, 6, 3);
    const auto pieced = deflate_parallel(pieces, 6, 3);
    ASSERT_TRUE(joined.has_value() && pieced.has_value()) << c.what;
    EXPECT_EQ(pieced->crc, joined->crc) << c.what;
    EXPECT_EQ(pieced->size, joined->size) << c.what;
    const auto back = inflate_raw(*pieced, n);
    ASSERT_TRUE(back.has_value()) << c.what;
    EXPECT_TRUE(*back == c.input) << c.what;
  }

  // A sink takes the stream's pieces in order; one that refuses stops the compression.
  for (const Case& c : long_cases) {
    const ByteView all(c.input);
    Bytes handed;
    // With a sink, the output is collected from the calls, and the returned size must still count
    // all of it.
    const auto stream = deflate_parallel(std::span(&all, 1), 6, 4, [&](ByteView piece) {
      handed.insert(handed.end(), piece.begin(), piece.end());
      return true;
    });
    ASSERT_TRUE(stream.has_value()) << c.what;
    EXPECT_EQ(handed.size(), stream->size) << c.what;
    z_stream z{};
    // Window bits of -15 mean raw DEFLATE, with no zlib header or trailer, and a 32 KiB window.
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    // The spare byte lets a stream that inflates to too much show itself, since the final
    // comparison would then see a longer output.
    Bytes out(c.input.size() + 1);
    z.next_in = handed.data();
    z.avail_in = static_cast<uInt>(handed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << c.what;
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    EXPECT_TRUE(out == c.input) << c.what;
    int calls = 0;
    // The first call returns true and the second false. A count of exactly 2 shows that the sink
    // is not called again after it refuses.
    EXPECT_FALSE(deflate_parallel(std::span(&all, 1), 6, 4, [&](ByteView) {
                   return ++calls < 2;
                 }).has_value());
    EXPECT_EQ(calls, 2) << c.what;
  }

  // The repeat distance of 20,000 bytes fits in the 32 KiB window, so the random piece is needed
  // about once and the rest becomes matches. The limit is 40,000 + 65,536 = 105,536 bytes.
  const auto echoed = deflate_parallel(echo, 6, 4);
  EXPECT_LT(echoed->size, 2 * 20000u + 64 * 1024);
  // Levels 0 and 10 lie just outside the accepted range and give no stream.
  EXPECT_FALSE(deflate_parallel(text, 0, 2).has_value());
  EXPECT_FALSE(deflate_parallel(text, 10, 2).has_value());
}

TEST(DeflateParallelTest, ThreadsOnlyForInputsOfTwoBlocksOrMore) {
  EXPECT_EQ(deflate_threads(0), 1u);
  EXPECT_EQ(deflate_threads(kParallelDeflateMinSize - 1), 1u);
  // The smaller of 2 and the core count is used because a machine with one usable core can only
  // give one thread.
  EXPECT_GE(deflate_threads(kParallelDeflateMinSize), std::min(2u, usable_cores()));
  EXPECT_LE(deflate_threads(std::size_t{1} << 30), usable_cores());
}

}  // namespace
}  // namespace vantrope::core::detail
