// Raw Deflate of large inputs on several threads, as one standard stream.
//
// The input is cut into blocks of about 1 MiB, each compressed on its own by libdeflate at the
// same level. A block that stays large that way (the base64 of ciphertext) is kept; a more
// redundant one is compressed again by zlib with the 32 KiB before it as the preset
// dictionary, so its matches reach back across the block's start as in a single pass. Every
// block but the last ends byte-aligned and not final (a sync flush), the last with the final
// block, so the blocks joined are one stream any inflater reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vantrope/support/bytes.hpp"

namespace vantrope::core::detail {

inline constexpr std::size_t kDeflateBlockSize = std::size_t{1} << 20;
// Below two blocks a single pass costs no more.
inline constexpr std::size_t kParallelDeflateMinSize = 2 * kDeflateBlockSize;

// The stream lies in `buffer` as `pieces` (offset, length) one after another: each block
// writes into a slot of its own, so nothing is copied to join them.
struct DeflatedStream {
  std::unique_ptr<std::uint8_t[]> buffer;  // left uninitialised: only written pages are touched
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::uint64_t size = 0;  // of the stream, all pieces together
  std::uint32_t crc = 0;   // CRC-32 of the input
};

// How many threads `size` bytes are compressed on: 1 below kParallelDeflateMinSize or on a
// single core, else up to the number of cores.
unsigned deflate_threads(std::size_t size);

// `input` compressed at zlib `level` (1-9) on up to `threads` threads; nothing when zlib fails
// or memory runs out.
std::optional<DeflatedStream> deflate_parallel(ByteView input, int level, unsigned threads);
// Takes each block's piece of the stream in order, as soon as it and all before it are
// compressed, on whichever thread finished it (never two calls at once); false stops the
// compression, which then gives nothing.
using DeflateSink = std::function<bool(ByteView piece)>;

// The same for input held in pieces, compressed as if they were joined, with the pieces of
// the stream handed to `sink` as they are made when there is one.
std::optional<DeflatedStream> deflate_parallel(std::span<const ByteView> input, int level,
                                               unsigned threads, const DeflateSink& sink = {});

}  // namespace vantrope::core::detail
