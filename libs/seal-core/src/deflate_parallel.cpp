#include "deflate_parallel.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace vantrope::core::detail {

namespace {

constexpr std::size_t kWindow = 32768;

struct Block {
  std::size_t start = 0;
  std::size_t length = 0;
  Bytes out;
  std::uint32_t crc = 0;
  bool failed = false;
};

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
  bool run(ByteView input, Block& block, bool last) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return false;
    if (block.start > 0) {
      const std::size_t from = block.start - std::min(block.start, kWindow);
      if (deflateSetDictionary(&z_, input.data() + from, static_cast<uInt>(block.start - from)) !=
          Z_OK)
        return false;
    }
    // Blocks are far below 4 GiB, so zlib's 32-bit counts hold them in one call.
    block.out.resize(deflateBound(&z_, static_cast<uLong>(block.length)) + 16);
    z_.next_in = const_cast<Bytef*>(input.data() + block.start);
    z_.avail_in = static_cast<uInt>(block.length);
    std::size_t done = 0;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z_.next_out = block.out.data() + done;
      z_.avail_out = static_cast<uInt>(block.out.size() - done);
      const int rc = deflate(&z_, flush);
      done = block.out.size() - z_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      // A sync flush is complete once input is used up with room left over.
      if (!last && z_.avail_in == 0 && z_.avail_out > 0) break;
      if (z_.avail_out == 0) block.out.resize(block.out.size() * 2);
    }
    block.out.resize(done);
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
  try {
    for (std::size_t at = 0; at < input.size() || blocks.empty(); at += kDeflateBlockSize)
      blocks.push_back({at, std::min(kDeflateBlockSize, input.size() - at), {}, 0, false});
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
          blocks[i].failed = !deflater.run(input, blocks[i], i + 1 == blocks.size());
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

  DeflatedStream stream;
  std::size_t total = 0;
  for (const Block& b : blocks) {
    if (b.failed) return std::nullopt;
    total += b.out.size();
  }
  try {
    stream.data.resize(total);
  } catch (...) {
    return std::nullopt;
  }
  std::size_t at = 0;
  uLong crc = crc32_z(0, nullptr, 0);
  for (const Block& b : blocks) {
    std::memcpy(stream.data.data() + at, b.out.data(), b.out.size());
    at += b.out.size();
    crc = crc32_combine(crc, b.crc, static_cast<z_off_t>(b.length));
  }
  stream.crc = static_cast<std::uint32_t>(crc);
  return stream;
}

}  // namespace vantrope::core::detail
