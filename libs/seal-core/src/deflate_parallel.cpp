#include "deflate_parallel.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "deflate_blocks.hpp"
#include "large_buffer.hpp"
#include "vantrope/support/cores.hpp"

namespace vantrope::core::detail {

namespace {

constexpr std::size_t kWindow = 32768;
// A block that libdeflate compresses to more than this share of its size on its own (the
// base64 of ciphertext comes to about 75%) has too little redundancy for the 32 KiB before it
// to matter, and is kept; a more redundant one is compressed again by zlib with that window as
// its dictionary, which libdeflate cannot take.
constexpr std::size_t kKeepPercent = 60;

struct Block {
  std::size_t start = 0;
  std::size_t length = 0;
  std::size_t slot = 0;  // where its output goes in the shared buffer
  std::size_t written = 0;
  std::uint32_t crc = 0;
  bool failed = false;
};

constexpr std::size_t kFlushMarker = 5;

// Pieces read as one input: a range within one piece is read in place, one across pieces is
// gathered into the caller's scratch buffer.
class Input {
 public:
  explicit Input(std::span<const ByteView> pieces) : pieces_(pieces) {
    for (const ByteView piece : pieces) {
      starts_.push_back(size_);
      size_ += piece.size();
    }
  }
  std::size_t size() const { return size_; }

  ByteView range(std::size_t from, std::size_t length, Bytes& scratch) const {
    if (length == 0) return {};
    // The last piece that starts at or before `from` and is not empty there.
    std::size_t i = static_cast<std::size_t>(
        std::upper_bound(starts_.begin(), starts_.end(), from) - starts_.begin() - 1);
    while (from - starts_[i] >= pieces_[i].size()) ++i;
    const std::size_t at = from - starts_[i];
    if (at + length <= pieces_[i].size()) return pieces_[i].subspan(at, length);
    scratch.resize(length);
    std::size_t done = 0;
    for (std::size_t offset = at; done < length; ++i, offset = 0) {
      const std::size_t n = std::min(length - done, pieces_[i].size() - offset);
      std::memcpy(scratch.data() + done, pieces_[i].data() + offset, n);
      done += n;
    }
    return scratch;
  }

 private:
  std::span<const ByteView> pieces_;
  std::vector<std::size_t> starts_;
  std::size_t size_ = 0;
};

// Room for a block's stream: above zlib's and libdeflate's bounds for the worst case (stored
// blocks) plus the flush marker.
std::size_t slot_size(std::size_t length) { return length + (length >> 10) + 64; }

class Deflater {
 public:
  explicit Deflater(int level) : fast_(libdeflate_alloc_compressor(level)) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
    if (fast_ != nullptr) libdeflate_free_compressor(fast_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // One block, ended by a sync flush or, when `last`, by the final block.
  bool run(const Input& input, Block& block, bool last, std::uint8_t* out) {
    const ByteView data = input.range(block.start, block.length, block_scratch_);
    block.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data.data(), data.size()));
    return run_fast(data, block, last, out) || run_zlib(input, data, block, last, out);
  }

 private:
  // libdeflate, several times faster at the same level, makes whole streams only: the final
  // flag of its last block is cleared and a sync-flush marker appended to continue it.
  bool run_fast(ByteView data, Block& block, bool last, std::uint8_t* out) {
    if (fast_ == nullptr || block.length == 0) return false;
    std::uint8_t* dst = out + block.slot;
    const std::size_t room = slot_size(block.length) - kFlushMarker;
    const std::size_t n = libdeflate_deflate_compress(fast_, data.data(), data.size(), dst, room);
    if (n == 0) return false;
    if (block.start > 0 && n * 100 <= block.length * kKeepPercent) return false;
    if (last) {
      block.written = n;
      return true;
    }
    const auto final_block = find_final_block(ByteView(dst, n));
    if (!final_block) return false;
    block.written = continue_after(dst, n, *final_block);
    return true;
  }

  // zlib with the window before the block as dictionary.
  bool run_zlib(const Input& input, ByteView data, Block& block, bool last, std::uint8_t* out) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return false;
    if (block.start > 0) {
      const std::size_t from = block.start - std::min(block.start, kWindow);
      const ByteView window = input.range(from, block.start - from, window_scratch_);
      if (deflateSetDictionary(&z_, window.data(), static_cast<uInt>(window.size())) != Z_OK)
        return false;
    }
    // Blocks are far below 4 GiB, so zlib's 32-bit counts hold them in one call.
    const std::size_t room = slot_size(block.length);
    z_.next_in = const_cast<Bytef*>(data.data());
    z_.avail_in = static_cast<uInt>(block.length);
    z_.next_out = out + block.slot;
    z_.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A sync flush is complete when all input is taken and room is left over.
    const bool done =
        last ? rc == Z_STREAM_END : rc == Z_OK && z_.avail_in == 0 && z_.avail_out > 0;
    if (!done) return false;
    block.written = room - z_.avail_out;
    return true;
  }

  libdeflate_compressor* fast_;
  Bytes block_scratch_, window_scratch_;  // for ranges across pieces
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

unsigned deflate_threads(std::size_t size) {
  static const unsigned cores = usable_cores();
  if (size < kParallelDeflateMinSize) return 1;
  const std::size_t blocks = (size + kDeflateBlockSize - 1) / kDeflateBlockSize;
  return static_cast<unsigned>(std::min<std::size_t>(cores, blocks));
}

std::optional<DeflatedStream> deflate_parallel(ByteView input, int level, unsigned threads) {
  return deflate_parallel(std::span<const ByteView>(&input, 1), level, threads);
}

std::optional<DeflatedStream> deflate_parallel(std::span<const ByteView> pieces, int level,
                                               unsigned threads, const DeflateSink& sink) {
  if (level < 1 || level > 9) return std::nullopt;
  std::vector<Block> blocks;
  DeflatedStream stream;
  std::optional<Input> joined;
  try {
    joined.emplace(pieces);
    const Input& input = *joined;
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
  std::atomic<bool> stopped{false};
  std::mutex handing;
  std::vector<bool> finished;  // under `handing`
  try {
    finished.assign(blocks.size(), false);
  } catch (...) {
    return std::nullopt;
  }
  std::size_t handed = 0;  // under `handing`
  // Hands on the blocks finished in order from the first not yet handed.
  const auto hand_on = [&](std::size_t i) {
    std::lock_guard lock(handing);
    finished[i] = true;
    if (stopped) return;
    for (; handed < blocks.size() && finished[handed]; ++handed) {
      const Block& b = blocks[handed];
      if (b.failed || !sink(ByteView(stream.buffer.get() + b.slot, b.written))) {
        stopped = true;
        return;
      }
    }
  };
  const auto worker = [&]() noexcept {
    try {
      Deflater deflater(level);
      for (std::size_t i;
           !stopped && (i = next.fetch_add(1, std::memory_order_relaxed)) < blocks.size();) {
        try {
          blocks[i].failed =
              !deflater.run(*joined, blocks[i], i + 1 == blocks.size(), stream.buffer.get());
          if (sink) hand_on(i);
        } catch (...) {
          blocks[i].failed = true;
          stopped = true;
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

  if (stopped || (sink && handed != blocks.size())) return std::nullopt;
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
