// The block structure of a raw Deflate stream: where its final block begins and where the
// stream ends, to the bit. A stream made whole by a compressor that cannot flush is turned into
// the front part of a longer one by clearing that block's final flag and ending it byte-aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vantrope/support/bytes.hpp"

namespace vantrope::core::detail {

struct FinalBlock {
  std::size_t header_bit = 0;  // of the final flag, counted from the first byte's lowest bit
  std::size_t end_bit = 0;     // just past the last block's end code (or stored bytes)
};

// Walks the stream's blocks and codes without producing output; nothing when the stream is
// not valid Deflate, or when anything follows its final block but the zero bits of the last
// byte.
std::optional<FinalBlock> find_final_block(ByteView stream);

// Makes the stream in `data[0..size)` non-final and byte-aligned: clears the final flag and
// appends an empty stored block (the marker of a sync flush). Returns the new size; `data` has
// room for `size + 5` bytes.
std::size_t continue_after(std::uint8_t* data, std::size_t size, const FinalBlock& final_block);

}  // namespace vantrope::core::detail
