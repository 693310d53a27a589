// PNG encoding: the file is written here, its image data deflated by zlib in horizontal strips
// on a few threads at once. Each strip is a raw Deflate stream of its own; every strip but the
// last ends with a sync flush (byte-aligned, not final), so the strips joined are the one zlib
// stream the format wants, and their Adler-32 sums combine into its trailer.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantrope/seal-view/render.hpp"
#include "vantrope/support/cores.hpp"

namespace vantrope::view {
namespace {

// The fastest level: encoding is most of a page image's cost.
constexpr int kLevel = 1;
constexpr unsigned kMaxThreads = 4;
// Below this many rows a strip is not worth a thread.
constexpr int kMinStripRows = 128;
// Rows filtered into a small buffer at a time, so that the filtered image never exists whole.
constexpr int kRowsPerPass = 32;

constexpr std::uint8_t kFilterNone = 0;
constexpr std::uint8_t kFilterUp = 2;

struct Strip {
  int first_row = 0;
  int end_row = 0;
  std::unique_ptr<std::uint8_t[]> out;  // left uninitialised: only what deflate writes is touched
  std::size_t size = 0;
  uLong adler = 1;
  uLong raw_size = 0;
  std::string error;
};

// The row's pixels as red, green, blue, alpha bytes. The raster's 32-bit words hold alpha on
// top, then red, green and blue.
void to_rgba(const std::uint32_t* row, int width, std::uint8_t* out) {
  for (int x = 0; x < width; ++x) {
    const std::uint32_t p = row[x];
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const std::uint32_t v = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
#else
    const std::uint32_t v = (p << 8) | (p >> 24);
#endif
    std::memcpy(out + static_cast<std::size_t>(x) * 4, &v, 4);
  }
}

// Adaptive per row between no filter and Up: Up where the row repeats the one above (it then
// deflates as a run of zeros), none elsewhere. On rendered pages no filter deflates smaller
// than Up or the per-row sum heuristic (measured in bench/view_bench), and costs nothing.
void encode_strip(const Raster& raster, Strip& strip, bool last) {
  const int width = raster.width();
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const std::size_t line = row_bytes + 1;
  const std::size_t rows = static_cast<std::size_t>(strip.end_row - strip.first_row);
  strip.raw_size = static_cast<uLong>(rows * line);

  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    strip.error = "cannot start the compressor";
    return;
  }
  // Room for the whole strip at the worst, plus the flush marker.
  const std::size_t capacity = deflateBound(&z, strip.raw_size) + 16;
  strip.out.reset(new (std::nothrow) std::uint8_t[capacity]);
  std::unique_ptr<std::uint8_t[]> pass(new (std::nothrow) std::uint8_t[line * kRowsPerPass]);
  if (!strip.out || !pass) {
    deflateEnd(&z);
    strip.error = "out of memory";
    return;
  }
  z.next_out = strip.out.get();
  z.avail_out = static_cast<uInt>(capacity);

  for (int y = strip.first_row; y < strip.end_row;) {
    const int n = std::min(kRowsPerPass, strip.end_row - y);
    for (int i = 0; i < n; ++i, ++y) {
      std::uint8_t* out = pass.get() + static_cast<std::size_t>(i) * line;
      const std::uint32_t* row = raster.row(y);
      if (y > 0 && std::memcmp(row, raster.row(y - 1), row_bytes) == 0) {
        out[0] = kFilterUp;
        std::memset(out + 1, 0, row_bytes);
      } else {
        out[0] = kFilterNone;
        to_rgba(row, width, out + 1);
      }
    }
    const std::size_t bytes = static_cast<std::size_t>(n) * line;
    strip.adler = adler32(strip.adler, pass.get(), static_cast<uInt>(bytes));
    z.next_in = pass.get();
    z.avail_in = static_cast<uInt>(bytes);
    const bool end = y >= strip.end_row;
    const int flush = !end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    const int rc = deflate(&z, flush);
    if ((end && last && rc != Z_STREAM_END) || (!(end && last) && rc != Z_OK) || z.avail_in != 0) {
      strip.error = z.msg != nullptr ? z.msg : "the compressor stopped";
      deflateEnd(&z);
      return;
    }
  }
  strip.size = capacity - z.avail_out;
  deflateEnd(&z);
}

void put_u32(Bytes& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

// Appends a chunk: length, type, data and the CRC-32 of type and data.
void put_chunk(Bytes& out, const char* type, const std::uint8_t* data, std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size > 0) out.insert(out.end(), data, data + size);
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

unsigned strip_count(int height) {
  const unsigned cores = usable_cores();
  const unsigned by_rows = static_cast<unsigned>(std::max(1, height / kMinStripRows));
  return std::min({cores, kMaxThreads, by_rows});
}

}  // namespace

Result<Bytes, ViewError> encode_png(const Raster& raster) {
  const int width = raster.width(), height = raster.height();
  if (width <= 0 || height <= 0) return err(ViewError::encode("empty image"));

  std::vector<Strip> strips(strip_count(height));
  const int per = height / static_cast<int>(strips.size());
  for (std::size_t i = 0; i < strips.size(); ++i) {
    strips[i].first_row = static_cast<int>(i) * per;
    strips[i].end_row = i + 1 == strips.size() ? height : strips[i].first_row + per;
  }
  // The first strip runs here; a thread that cannot be started leaves its strip to this one.
  std::vector<std::thread> threads;
  std::vector<bool> started(strips.size(), false);
  for (std::size_t i = 1; i < strips.size(); ++i) {
    try {
      threads.emplace_back(encode_strip, std::cref(raster), std::ref(strips[i]),
                           i + 1 == strips.size());
      started[i] = true;
    } catch (...) {
    }
  }
  encode_strip(raster, strips[0], strips.size() == 1);
  for (std::size_t i = 1; i < strips.size(); ++i)
    if (!started[i]) encode_strip(raster, strips[i], i + 1 == strips.size());
  for (auto& t : threads) t.join();

  std::size_t data_size = 2 + 4;
  uLong adler = 1;
  for (const Strip& s : strips) {
    if (!s.error.empty()) return err(ViewError::encode(s.error));
    data_size += s.size;
    adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.raw_size));
  }
  if (data_size > 0x7FFFFFFFu) return err(ViewError::encode("image data too large"));

  Bytes out;
  out.reserve(8 + 25 + 12 + data_size + 12);
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.insert(out.end(), kSignature, kSignature + 8);
  // Width, height, 8 bits per channel, colour type 6 (RGBA), deflate, adaptive filters, not
  // interlaced.
  std::uint8_t header[13] = {};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(width) >> (24 - 8 * i));
    header[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(height) >> (24 - 8 * i));
  }
  header[8] = 8;
  header[9] = 6;
  put_chunk(out, "IHDR", header, sizeof header);

  // One IDAT holding the zlib stream: its header (deflate, 32 KiB window, fastest), the strips
  // and the Adler-32 of the filtered rows.
  put_u32(out, static_cast<std::uint32_t>(data_size));
  const std::size_t start = out.size();
  out.insert(out.end(), {'I', 'D', 'A', 'T', 0x78, 0x01});
  for (const Strip& s : strips) out.insert(out.end(), s.out.get(), s.out.get() + s.size);
  put_u32(out, static_cast<std::uint32_t>(adler));
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace vantrope::view
