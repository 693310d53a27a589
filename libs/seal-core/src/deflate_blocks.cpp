#include "deflate_blocks.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace vantrope::core::detail {
namespace {

constexpr unsigned kMaxCodeBits = 15;

// Bits taken lowest first, as Deflate packs them, through a 64-bit buffer kept at least 57
// bits full; bits past the end read as zero, and has() tells whether they were real.
class Bits {
 public:
  explicit Bits(ByteView data) : data_(data.data()), size_(data.size()) {}

  std::size_t pos() const { return next_ * 8 - count_; }
  bool has(unsigned n) const { return pos() + n <= size_ * 8; }
  bool within() const { return pos() <= size_ * 8; }
  // The next `n` (at most 25) bits.
  std::uint32_t peek(unsigned n) {
    refill();
    return static_cast<std::uint32_t>(buf_) & ((std::uint32_t{1} << n) - 1);
  }
  // Past `n` bits of those peek() made ready.
  void skip(unsigned n) {
    buf_ >>= n;
    count_ -= n;
  }
  void seek(std::size_t bit) {
    next_ = bit / 8;
    buf_ = 0;
    count_ = 0;
    refill();
    skip(static_cast<unsigned>(bit % 8));
  }
  bool take(unsigned n, std::uint32_t& out) {
    if (!has(n)) return false;
    out = peek(n);
    skip(n);
    return true;
  }
  void align() { seek((pos() + 7) / 8 * 8); }

  // The next bits as they stand, without a refill: at least 57 right after one.
  std::uint64_t buffered() const { return buf_; }
  void refill() {
    if (count_ > 56) return;
    if (next_ + 8 <= size_) {
      // Whole bytes are counted; the bits loaded above them are the stream's next ones and
      // are loaded again, alike, by the next refill.
      std::uint64_t v = 0;
      std::memcpy(&v, data_ + next_, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      v = __builtin_bswap64(v);
#endif
      buf_ |= v << count_;
      const unsigned bytes = (63 - count_) / 8;
      next_ += bytes;
      count_ += 8 * bytes;
      return;
    }
    while (count_ <= 56) {
      const std::uint64_t b = next_ < size_ ? data_[next_] : 0;
      buf_ |= b << count_;
      ++next_;
      count_ += 8;
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;  // the first byte not yet in the buffer
  std::uint64_t buf_ = 0;
  unsigned count_ = 0;  // bits in the buffer
};

// A canonical Huffman code as a table indexed by the next `bits` bits: symbol and length.
struct Code {
  std::vector<std::uint16_t> table;  // symbol | length << 9; length 0 marks no code
  unsigned bits = 0;

  bool build(const std::uint8_t* lengths, unsigned count) {
    std::array<unsigned, kMaxCodeBits + 1> per_length{};
    unsigned longest = 0;
    for (unsigned s = 0; s < count; ++s) {
      ++per_length[lengths[s]];
      if (lengths[s] > longest) longest = lengths[s];
    }
    per_length[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
      left = left * 2 - static_cast<int>(per_length[len]);
      if (left < 0) return false;  // more codes than the lengths allow
    }
    bits = longest;
    table.assign(std::size_t{1} << bits, 0);
    std::array<unsigned, kMaxCodeBits + 2> next{};
    for (unsigned len = 1; len <= kMaxCodeBits; ++len)
      next[len + 1] = (next[len] + per_length[len]) << 1;
    for (unsigned s = 0; s < count; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      const unsigned code = next[len]++;
      unsigned reversed = 0;
      for (unsigned i = 0; i < len; ++i) reversed |= ((code >> i) & 1u) << (len - 1 - i);
      for (std::size_t i = reversed; i < table.size(); i += std::size_t{1} << len)
        table[i] = static_cast<std::uint16_t>(s | (len << 9));
    }
    return true;
  }

  bool decode(Bits& in, unsigned& symbol) const {
    if (bits == 0) return false;
    const std::uint16_t entry = table[in.peek(bits)];
    const unsigned len = entry >> 9;
    if (len == 0) return false;
    in.skip(len);
    symbol = entry & 0x1FF;
    return in.within();
  }
};

struct FixedCodes {
  Code literals, distances;
  FixedCodes() {
    std::uint8_t lengths[288];
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    literals.build(lengths, 288);
    std::uint8_t dist[32];
    std::memset(dist, 5, sizeof dist);
    distances.build(dist, 32);
  }
};

bool read_dynamic(Bits& in, Code& literals, Code& distances) {
  std::uint32_t hlit = 0, hdist = 0, hclen = 0;
  if (!in.take(5, hlit) || !in.take(5, hdist) || !in.take(4, hclen)) return false;
  const unsigned nlit = hlit + 257, ndist = hdist + 1, ncl = hclen + 4;
  if (nlit > 286 || ndist > 30) return false;
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::uint8_t cl[19] = {};
  for (unsigned i = 0; i < ncl; ++i) {
    std::uint32_t v = 0;
    if (!in.take(3, v)) return false;
    cl[kOrder[i]] = static_cast<std::uint8_t>(v);
  }
  Code lengths_code;
  if (!lengths_code.build(cl, 19)) return false;
  std::uint8_t lengths[286 + 30] = {};
  for (unsigned i = 0; i < nlit + ndist;) {
    unsigned sym = 0;
    if (!lengths_code.decode(in, sym)) return false;
    if (sym < 16) {
      lengths[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint32_t extra = 0;
    unsigned repeat = 0;
    std::uint8_t value = 0;
    if (sym == 16) {
      if (i == 0 || !in.take(2, extra)) return false;
      value = lengths[i - 1];
      repeat = 3 + extra;
    } else if (sym == 17) {
      if (!in.take(3, extra)) return false;
      repeat = 3 + extra;
    } else {
      if (!in.take(7, extra)) return false;
      repeat = 11 + extra;
    }
    if (i + repeat > nlit + ndist) return false;
    std::memset(lengths + i, value, repeat);
    i += repeat;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  return literals.build(lengths, nlit) && distances.build(lengths + nlit, ndist);
}

// Walks one block's codes up to and including its end code.
bool skip_codes(Bits& in, const Code& literals, const Code& distances) {
  if (literals.bits == 0) return false;
  const std::uint16_t* table = literals.table.data();
  const std::uint64_t mask = (std::uint64_t{1} << literals.bits) - 1;
  while (true) {
    // Literals, three to a refill (codes are at most 15 bits), until another symbol.
    unsigned sym = 0;
    for (;;) {
      in.refill();
      if (!in.within()) return false;
      unsigned entry = table[in.buffered() & mask];
      if ((entry >> 9) == 0) return false;
      in.skip(entry >> 9);
      if ((sym = entry & 0x1FF) >= 256) break;
      entry = table[in.buffered() & mask];
      if ((entry >> 9) == 0) return false;
      in.skip(entry >> 9);
      if ((sym = entry & 0x1FF) >= 256) break;
      entry = table[in.buffered() & mask];
      if ((entry >> 9) == 0) return false;
      in.skip(entry >> 9);
      if ((sym = entry & 0x1FF) >= 256) break;
    }
    if (!in.within()) return false;
    if (sym == 256) return true;
    if (sym > 285) return false;
    const unsigned length_extra = sym < 265 || sym == 285 ? 0 : (sym - 261) / 4;
    unsigned dist = 0;
    in.peek(length_extra);
    in.skip(length_extra);
    if (!in.within() || !distances.decode(in, dist) || dist > 29) return false;
    const unsigned dist_extra = dist < 4 ? 0 : (dist - 2) / 2;
    in.peek(dist_extra);
    in.skip(dist_extra);
    if (!in.within()) return false;
  }
}

}  // namespace

std::optional<FinalBlock> find_final_block(ByteView stream) {
  static const FixedCodes fixed;
  Bits in(stream);
  Code literals, distances;
  while (true) {
    const std::size_t header = in.pos();
    std::uint32_t final = 0, type = 0;
    if (!in.take(1, final) || !in.take(2, type)) return std::nullopt;
    if (type == 0) {
      in.align();
      std::uint32_t len = 0, nlen = 0;
      if (!in.take(16, len) || !in.take(16, nlen) || (len ^ 0xFFFF) != nlen) return std::nullopt;
      if (!in.has(len * 8)) return std::nullopt;
      in.seek(in.pos() + std::size_t{len} * 8);
    } else if (type == 1) {
      if (!skip_codes(in, fixed.literals, fixed.distances)) return std::nullopt;
    } else if (type == 2) {
      if (!read_dynamic(in, literals, distances) || !skip_codes(in, literals, distances))
        return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (final == 0) continue;
    const std::size_t end = in.pos();
    // Only the zero bits that fill the last byte may follow.
    if ((end + 7) / 8 != stream.size()) return std::nullopt;
    if (end % 8 != 0 && (stream.back() >> (end % 8)) != 0) return std::nullopt;
    return FinalBlock{header, end};
  }
}

std::size_t continue_after(std::uint8_t* data, std::size_t size, const FinalBlock& final_block) {
  data[final_block.header_bit / 8] &=
      static_cast<std::uint8_t>(~(1u << (final_block.header_bit % 8)));
  // The empty stored block's three header bits go into the last byte's free bits when there
  // are three of them, else into a byte of their own; then the byte-aligned lengths 0, ~0.
  const unsigned used = final_block.end_bit % 8;
  if (used == 0 || 8 - used < 3) data[size++] = 0x00;
  for (const std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) data[size++] = b;
  return size;
}

}  // namespace vantrope::core::detail
