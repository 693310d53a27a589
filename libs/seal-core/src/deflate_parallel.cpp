#include "deflate_parallel.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "large_buffer.hpp"

namespace vantrope::core::detail {

namespace {

constexpr std::size_t kWindow = 32768;

struct Block {
  std::size_t start = 0;
  std::size_t length = 0;
  std::size_t slot = 0;  // where its output goes in the shared buffer
  std::size_t written = 0;
  std::uint32_t crc = 0;
  bool failed = false;
};

// Room for a block's stream: above zlib's bound for the worst case (stored blocks) plus the
// flush marker.
std::size_t slot_size(std::size_t length) { return length + (length >> 10) + 64; }

class Deflater {
 public:
  explicit Deflater(int level) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // One block: the window before it as dictionary, ended by a sync flush or, when `last`,
  // by the final block.
  bool run(ByteView input, Block& block, bool last, std::uint8_t* out) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return false;
    if (block.start > 0) {
      const std::size_t from = block.start - std::min(block.start, kWindow);
      if (deflateSetDictionary(&z_, input.data() + from, static_cast<uInt>(block.start - from)) !=
          Z_OK)
        return false;
    }
    // Blocks are far below 4 GiB, so zlib's 32-bit counts hold them in one call.
    const std::size_t room = slot_size(block.length);
    z_.next_in = const_cast<Bytef*>(input.data() + block.start);
    z_.avail_in = static_cast<uInt>(block.length);
    z_.next_out = out + block.slot;
    z_.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A sync flush is complete when all input is taken and room is left over.
    const bool done =
        last ? rc == Z_STREAM_END : rc == Z_OK && z_.avail_in == 0 && z_.avail_out > 0;
    if (!done) return false;
    block.written = room - z_.avail_out;
    block.crc = static_cast<std::uint32_t>(
        crc32_z(0, input.data() + block.start, static_cast<z_size_t>(block.length)));
    return true;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

unsigned deflate_threads(std::size_t size) {
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (size < kParallelDeflateMinSize) return 1;
  const std::size_t blocks = (size + kDeflateBlockSize - 1) / kDeflateBlockSize;
  return static_cast<unsigned>(std::min<std::size_t>(cores, blocks));
}

std::optional<DeflatedStream> deflate_parallel(ByteView input, int level, unsigned threads) {
  if (level < 1 || level > 9) return std::nullopt;
  std::vector<Block> blocks;
  DeflatedStream stream;
  try {
    std::size_t slot = 0;
    for (std::size_t at = 0; at < input.size() || blocks.empty(); at += kDeflateBlockSize) {
      const std::size_t length = std::min(kDeflateBlockSize, input.size() - at);
      blocks.push_back({at, length, slot, 0, 0, false});
      slot += slot_size(length);
    }
    // Not touched here: only the pages the streams are written to are ever used.
    stream.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(slot);
    advise_huge_pages(stream.buffer.get(), slot);
  } catch (...) {
    return std::nullopt;
  }
  // Threads take the next block when done with one, so a thread slowed by other work on the
  // machine holds back no more than its block.
  std::atomic<std::size_t> next{0};
  const auto worker = [&]() noexcept {
    try {
      Deflater deflater(level);
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < blocks.size();) {
        try {
          blocks[i].failed =
              !deflater.run(input, blocks[i], i + 1 == blocks.size(), stream.buffer.get());
        } catch (...) {
          blocks[i].failed = true;
        }
      }
    } catch (...) {
      // The blocks this thread did not take are left to the others.
    }
  };
  std::vector<std::thread> helpers;
  try {
    const auto wanted = static_cast<unsigned>(std::min<std::size_t>(threads, blocks.size()));
    helpers.reserve(wanted > 0 ? wanted - 1 : 0);
    for (unsigned i = 1; i < wanted; ++i) helpers.emplace_back(worker);
  } catch (...) {
    // No thread to spare: the caller and the threads already started do it all.
  }
  worker();
  for (std::thread& t : helpers) t.join();

  uLong crc = crc32_z(0, nullptr, 0);
  try {
    stream.pieces.reserve(blocks.size());
  } catch (...) {
    return std::nullopt;
  }
  for (const Block& b : blocks) {
    if (b.failed) return std::nullopt;
    stream.pieces.emplace_back(b.slot, b.written);
    stream.size += b.written;
    crc = crc32_combine(crc, b.crc, static_cast<z_off_t>(b.length));
  }
  stream.crc = static_cast<std::uint32_t>(crc);
  return stream;
}

}  // namespace vantrope::core::detail
