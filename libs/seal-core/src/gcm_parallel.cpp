#include "gcm_parallel.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "evp_handles.hpp"
#include "large_buffer.hpp"
#include "vantrope/support/cores.hpp"

namespace vantrope::core::detail {

namespace {

constexpr std::size_t kBlock = 16;
// Chunk boundaries: whole cipher blocks and whole base64 groups.
constexpr std::size_t kChunkAlign = 48;
// Within a chunk the ciphertext is hashed (and encoded) piece by piece while it is in cache.
constexpr std::size_t kPiece = 3 * 16 * 1024;
constexpr std::size_t kPieceChars = kPiece / 3 * 4;
// Threads take chunks of about 1 MiB one after another, so that a thread slowed by other work
// on the machine takes fewer of them; a chunk costs one GMAC set-up and two field products.
constexpr std::size_t kChunk = 21 * kPiece;
// Below this much input per thread, starting a thread costs more than it saves.
constexpr std::size_t kMinPerThread = std::size_t{1} << 20;
constexpr unsigned kMaxThreads = 16;

using Block = std::array<std::uint8_t, kBlock>;

void fail_unless(bool ok, const char* what) {
  if (!ok) throw LibraryFailure(what);
}

CipherCtx cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  fail_unless(ctx != nullptr, "EVP_CIPHER_CTX_new");
  return ctx;
}

// H = E_K(0^128) and E_K(J0): as secret as the key, cleared when released.
struct HashKeys {
  GfBlock h;
  Block ej0{};
  HashKeys() = default;
  HashKeys(const HashKeys&) = delete;
  HashKeys& operator=(const HashKeys&) = delete;
  ~HashKeys() {
    OPENSSL_cleanse(&h, sizeof h);
    OPENSSL_cleanse(ej0.data(), ej0.size());
  }
};

void hash_keys(Key32 key, ByteView nonce, HashKeys& keys) {
  std::array<std::uint8_t, 2 * kBlock> in{};
  std::copy(nonce.begin(), nonce.end(), in.begin() + kBlock);
  in.back() = 1;  // J0 = nonce || 0^31 || 1
  std::array<std::uint8_t, 2 * kBlock> out{};
  CipherCtx ctx = cipher_ctx();
  int len = 0;
  fail_unless(EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_ecb(), key.data(), nullptr, nullptr) == 1,
              "EVP_EncryptInit_ex2");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  fail_unless(EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), int{2 * kBlock}) == 1 &&
                  len == int{2 * kBlock},
              "EVP_EncryptUpdate");
  keys.h = gf_load(out.data());
  std::copy(out.begin() + kBlock, out.end(), keys.ej0.begin());
  OPENSSL_cleanse(out.data(), out.size());
}

// Fetched once per call and shared by its threads.
struct Algorithms {
  Cipher ctr{EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr)};
  Mac gmac{EVP_MAC_fetch(nullptr, "GMAC", nullptr)};
  Algorithms() { fail_unless(ctr && gmac, "EVP fetch of AES-256-CTR and GMAC"); }
};

// GCM's key stream from the counter block of `first_block`: nonce || be32(2 + first_block).
CipherCtx counter_stream(EVP_CIPHER* ctr, Key32 key, ByteView nonce, std::uint64_t first_block) {
  Block iv{};
  std::copy(nonce.begin(), nonce.end(), iv.begin());
  const auto counter = static_cast<std::uint32_t>(2 + first_block);
  for (int i = 0; i < 4; ++i) iv[12 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  CipherCtx ctx = cipher_ctx();
  fail_unless(EVP_EncryptInit_ex2(ctx.get(), ctr, key.data(), iv.data(), nullptr) == 1,
              "EVP_EncryptInit_ex2");
  return ctx;
}

void apply_stream(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  int len = 0;
  fail_unless(EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1 &&
                  static_cast<std::size_t>(len) == n,
              "EVP_EncryptUpdate");
}

// GMAC under the same key and nonce: GHASH_H(X padded || [8 len X]64 || [0]64) XOR E_K(J0).
MacCtx new_gmac(EVP_MAC* gmac, Key32 key, ByteView nonce) {
  MacCtx ctx(EVP_MAC_CTX_new(gmac));
  fail_unless(ctx != nullptr, "EVP_MAC_CTX_new");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>("AES-256-GCM"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, const_cast<std::uint8_t*>(nonce.data()),
                                        nonce.size()),
      OSSL_PARAM_construct_end()};
  fail_unless(EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1, "EVP_MAC_init");
  return ctx;
}

void gmac_update(EVP_MAC_CTX* ctx, const std::uint8_t* data, std::size_t n) {
  if (n != 0) fail_unless(EVP_MAC_update(ctx, data, n) == 1, "EVP_MAC_update");
}

Block gmac_final(EVP_MAC_CTX* ctx) {
  Block out{};
  std::size_t len = 0;
  fail_unless(EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size(),
              "EVP_MAC_final");
  return out;
}

GfBlock length_block(std::uint64_t aad_bytes, std::uint64_t text_bytes) {
  return {aad_bytes * 8, text_bytes * 8};
}

// A run of blocks X_1..X_m hashed on its own, Y = X_1 H^m + ... + X_m H, comes back from
// its GMAC G as Y H = G + E_K(J0) + L H, with L the run's own length block.
GfBlock hash_times_h(const Block& gmac, std::uint64_t bytes, const HashKeys& keys) {
  return gf_load(gmac.data()) ^ gf_load(keys.ej0.data()) ^
         gf_multiply(length_block(bytes, 0), keys.h);
}

struct Chunk {
  std::size_t begin = 0;
  std::size_t end = 0;
  Block gmac{};
  // Decryption from base64: the tag read beyond the body, and whether the text was refused.
  Block tag{};
  std::size_t tag_size = 0;
  bool invalid = false;
  bool failed = false;
};

std::vector<Chunk> make_chunks(std::size_t size, unsigned threads) {
  const std::size_t length = gcm_chunk_length(size, threads);
  std::vector<Chunk> chunks;
  std::size_t begin = 0;
  do {
    Chunk c;
    c.begin = begin;
    c.end = std::min(size, begin + length);
    chunks.push_back(std::move(c));
    begin += length;
  } while (begin < size);
  return chunks;
}

// The tag of the whole text: with U the running hash times H, each chunk of m blocks makes
// U = U H^m + (its own hash times H); the length block closes it, and E_K(J0) masks it.
Block gcm_tag(const HashKeys& keys, const Block& aad_hash, std::size_t aad_size,
              const std::vector<Chunk>& chunks, std::size_t size) {
  GfBlock u = hash_times_h(aad_hash, aad_size, keys);
  std::uint64_t step_blocks = 0;
  GfBlock step = kGfOne;
  for (const Chunk& c : chunks) {
    const std::uint64_t blocks = (c.end - c.begin + kBlock - 1) / kBlock;
    if (blocks != step_blocks) {
      step = gf_power(keys.h, blocks);
      step_blocks = blocks;
    }
    u = gf_multiply(u, step) ^ hash_times_h(c.gmac, c.end - c.begin, keys);
  }
  const GfBlock s = u ^ gf_multiply(length_block(aad_size, size), keys.h);
  Block tag{};
  gf_store(s ^ gf_load(keys.ej0.data()), tag.data());
  OPENSSL_cleanse(&u, sizeof u);
  OPENSSL_cleanse(&step, sizeof step);
  return tag;
}

// The chunks' hashes say something of H and E_K(J0): cleared once the tag is made.
void forget_hashes(std::vector<Chunk>& chunks) {
  for (Chunk& c : chunks) OPENSSL_cleanse(c.gmac.data(), c.gmac.size());
}

Block aad_gmac(const Algorithms& algorithms, Key32 key, ByteView nonce, ByteView aad) {
  MacCtx mac = new_gmac(algorithms.gmac.get(), key, nonce);
  gmac_update(mac.get(), aad.data(), aad.size());
  return gmac_final(mac.get());
}

// Runs work(chunk, worker) for every chunk on the caller and up to threads - 1 more threads,
// each taking the next chunk when it is done with one; the caller runs `first` before it takes
// any. Threads that cannot be started leave their share to the others; a chunk whose work
// throws (out of memory) is marked failed.
template <class First, class Work>
void run_chunks(std::vector<Chunk>& chunks, unsigned threads, const First& first,
                const Work& work) {
  std::atomic<std::size_t> next{0};
  const auto worker = [&](unsigned index) noexcept {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < chunks.size();) {
      try {
        work(chunks[i], index);
      } catch (...) {
        chunks[i].failed = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  try {
    const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(threads, chunks.size()));
    helpers.reserve(wanted - 1);
    for (unsigned i = 1; i < wanted; ++i) helpers.emplace_back(worker, i);
  } catch (...) {
    // No thread to spare: the caller and the threads already started do it all.
  }
  first();
  worker(0);
  for (std::thread& t : helpers) t.join();
}

}  // namespace

GfBlock gf_load(const std::uint8_t* block) {
  GfBlock v;
  for (int i = 0; i < 8; ++i) {
    v.hi = (v.hi << 8) | block[i];
    v.lo = (v.lo << 8) | block[8 + i];
  }
  return v;
}

void gf_store(GfBlock value, std::uint8_t* block) {
  for (int i = 0; i < 8; ++i) {
    block[i] = static_cast<std::uint8_t>(value.hi >> (56 - 8 * i));
    block[8 + i] = static_cast<std::uint8_t>(value.lo >> (56 - 8 * i));
  }
}

GfBlock gf_multiply(GfBlock x, GfBlock y) {
  // Shift-and-add with masks instead of branches: H is secret.
  GfBlock z;
  GfBlock v = y;
  for (int i = 0; i < 128; ++i) {
    const std::uint64_t word = i < 64 ? x.hi : x.lo;
    const std::uint64_t take = 0 - ((word >> (63 - (i & 63))) & 1);
    z.hi ^= v.hi & take;
    z.lo ^= v.lo & take;
    const std::uint64_t reduce = 0 - (v.lo & 1);
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ (0xE100000000000000u & reduce);
  }
  return z;
}

GfBlock gf_power(GfBlock h, std::uint64_t k) {
  GfBlock result = kGfOne;
  GfBlock base = h;
  for (; k != 0; k >>= 1) {
    if (k & 1) result = gf_multiply(result, base);
    base = gf_multiply(base, base);
  }
  OPENSSL_cleanse(&base, sizeof base);
  return result;
}

unsigned gcm_threads(std::size_t size) {
  if (size < kParallelGcmMinSize || size > kGcmMaxTextSize) return 1;
  static const unsigned cores = usable_cores();
  return static_cast<unsigned>(std::min<std::size_t>({cores, kMaxThreads, size / kMinPerThread}));
}

std::size_t gcm_chunk_length(std::size_t size, unsigned threads) {
  threads = std::max(1u, threads);
  const std::size_t share = (size + threads - 1) / threads;
  return std::clamp((share + kChunkAlign - 1) / kChunkAlign * kChunkAlign, kChunkAlign, kChunk);
}

namespace {

// An output buffer sized while the threads already write into it. Fresh memory costs most at
// its first touch, which the container's own resize does on one thread; so the caller grows
// the buffer in steps, one more thread faults its pages in ahead of it, and the threads write
// behind it. The capacity is reserved first, so the data never moves.
template <class Buffer>
class GrowingOutput {
 public:
  using Element = typename Buffer::value_type;

  GrowingOutput(Buffer& buffer, std::size_t size) : buffer_(buffer), size_(size) {
    buffer_.clear();
    buffer_.reserve(size);
    advise_huge_pages(buffer_.data(), size);
    data_ = buffer_.data();
  }

  Element* data() const { return data_; }

  // The caller's part: sizes the buffer step by step and publishes each step.
  void grow() noexcept {
    std::thread ahead;
    try {
      if (size_ * sizeof(Element) >= 2 * kHugePage) {
        ahead = std::thread([this] { populate_pages(data_, size_ * sizeof(Element)); });
      }
    } catch (...) {
      // Only a head start: without it the resize below faults the pages in itself.
    }
    for (std::size_t at = buffer_.size(); at < size_;) {
      const std::size_t next = std::min(size_, at + kHugePage);
      buffer_.resize(next);
      ready_.store(next, std::memory_order_release);
      ready_.notify_all();
      at = next;
    }
    if (ahead.joinable()) ahead.join();
  }

  // Blocks until the first `end` elements exist.
  void wait_for(std::size_t end) const {
    for (std::size_t r = ready_.load(std::memory_order_acquire); r < end;
         r = ready_.load(std::memory_order_acquire)) {
      ready_.wait(r, std::memory_order_acquire);
    }
  }

 private:
  Buffer& buffer_;
  std::size_t size_;
  Element* data_ = nullptr;
  std::atomic<std::size_t> ready_{0};
};

template <class Buffer>
void encrypt_into(Key32 key, ByteView nonce, ByteView plaintext, ByteView associated_data,
                  Buffer& out, unsigned threads) {
  constexpr bool kText = std::is_same_v<Buffer, std::string>;
  const std::size_t size = plaintext.size();
  threads = std::max(1u, threads);
  const Algorithms algorithms;
  std::vector<Chunk> chunks = make_chunks(size, threads);
  GrowingOutput<Buffer> output(out, kText ? base64_encoded_size(size + kBlock) : size + kBlock);
  // Base64 output: each thread's ciphertext piece, and the last piece, which waits for the tag.
  std::vector<Bytes> scratch;
  Bytes tail;
  std::size_t tail_size = 0;
  if constexpr (kText) {
    scratch.assign(threads, Bytes(kPiece));
    tail.resize(kPiece + kBlock);
  }
  const auto encrypt = [&](Chunk& c, unsigned worker) {
    CipherCtx ctr = counter_stream(algorithms.ctr.get(), key, nonce, c.begin / kBlock);
    MacCtx mac = new_gmac(algorithms.gmac.get(), key, nonce);
    for (std::size_t p = c.begin; p < c.end; p += kPiece) {
      const std::size_t n = std::min(kPiece, c.end - p);
      if constexpr (kText) {
        const bool last = p + n == size;
        std::uint8_t* cipher = last ? tail.data() : scratch[worker].data();
        apply_stream(ctr.get(), plaintext.data() + p, n, cipher);
        gmac_update(mac.get(), cipher, n);
        if (last) {
          tail_size = n;  // encoded with the tag once that is known
        } else {
          output.wait_for((p + n) / 3 * 4);
          base64_encode_to(ByteView(cipher, n), output.data() + p / 3 * 4);
        }
      } else {
        output.wait_for(p + n);
        std::uint8_t* cipher = output.data() + p;
        apply_stream(ctr.get(), plaintext.data() + p, n, cipher);
        gmac_update(mac.get(), cipher, n);
      }
    }
    c.gmac = gmac_final(mac.get());
  };
  const auto grow = [&]() noexcept { output.grow(); };
  run_chunks(chunks, threads, grow, encrypt);
  // Nothing in `encrypt` allocates; a chunk left undone must never pass as sealed.
  for (const Chunk& c : chunks) fail_unless(!c.failed, "parallel encryption");

  HashKeys keys;
  hash_keys(key, nonce, keys);
  const Block tag = gcm_tag(keys, aad_gmac(algorithms, key, nonce, associated_data),
                            associated_data.size(), chunks, size);
  forget_hashes(chunks);
  if constexpr (kText) {
    std::copy(tag.begin(), tag.end(), tail.begin() + static_cast<std::ptrdiff_t>(tail_size));
    base64_encode_to(ByteView(tail).first(tail_size + kBlock),
                     output.data() + (size - tail_size) / 3 * 4);
  } else {
    std::copy(tag.begin(), tag.end(), output.data() + size);
  }
}

}  // namespace

// Encryption has no failure result: a broken library stops the process.
void gcm_encrypt_parallel(Key32 key, ByteView nonce, ByteView plaintext, ByteView associated_data,
                          Bytes& ciphertext_and_tag, unsigned threads) {
  try {
    encrypt_into(key, nonce, plaintext, associated_data, ciphertext_and_tag, threads);
  } catch (const LibraryFailure& e) {
    crypto_library_failure(e.what());
  }
}

void gcm_encrypt_parallel(Key32 key, ByteView nonce, ByteView plaintext, ByteView associated_data,
                          std::string& base64, unsigned threads) {
  try {
    encrypt_into(key, nonce, plaintext, associated_data, base64, threads);
  } catch (const LibraryFailure& e) {
    crypto_library_failure(e.what());
  }
}

namespace {

GcmOpened decrypt_parallel(Key32 key, ByteView nonce, const GcmSource& in, std::size_t body,
                           ByteView associated_data, SecureBytes& plaintext, unsigned threads) {
  threads = std::max(1u, threads);
  const Algorithms algorithms;
  std::vector<Chunk> chunks = make_chunks(body, threads);
  GrowingOutput<SecureBytes> output(plaintext, body);
  const auto decrypt = [&](Chunk& c, unsigned) {
    CipherCtx ctr = counter_stream(algorithms.ctr.get(), key, nonce, c.begin / kBlock);
    MacCtx mac = new_gmac(algorithms.gmac.get(), key, nonce);
    const auto open_piece = [&](const std::uint8_t* cipher, std::size_t at, std::size_t n) {
      gmac_update(mac.get(), cipher, n);
      output.wait_for(at + n);
      apply_stream(ctr.get(), cipher, n, output.data() + at);
    };
    if (!in.from_base64) {
      for (std::size_t p = c.begin; p < c.end; p += kPiece) {
        open_piece(in.ciphertext.data() + p, p, std::min(kPiece, c.end - p));
      }
    } else {
      const std::string_view text = in.base64;
      const bool last = c.end == body;
      const std::size_t to = last ? text.size() : c.end / 3 * 4;
      std::size_t p = c.begin;
      for (std::size_t at = c.begin / 3 * 4; at < to; at += kPieceChars) {
        const std::string_view chars = text.substr(at, std::min(kPieceChars, to - at));
        auto piece = base64_decode(chars);
        // Padding is allowed only at the very end of the text.
        if (!piece.ok() ||
            (at + chars.size() < text.size() && piece->size() != chars.size() / 4 * 3)) {
          c.invalid = true;
          return;
        }
        const std::size_t to_body = std::min(piece->size(), c.end - p);
        if (to_body != 0) open_piece(piece->data(), p, to_body);
        p += to_body;
        for (std::size_t i = to_body; i < piece->size(); ++i) {
          if (c.tag_size == kBlock) {
            c.invalid = true;
            return;
          }
          c.tag[c.tag_size++] = (*piece)[i];
        }
      }
      if (p != c.end || (last && c.tag_size != kBlock)) {
        c.invalid = true;
        return;
      }
    }
    c.gmac = gmac_final(mac.get());
  };
  const auto grow = [&]() noexcept { output.grow(); };
  run_chunks(chunks, threads, grow, decrypt);

  const auto refuse = [&](GcmOpened why) {
    secure_clear(plaintext.data(), plaintext.size());
    plaintext.clear();
    return why;
  };
  for (const Chunk& c : chunks) {
    if (c.failed) return refuse(GcmOpened::NotRun);
  }
  for (const Chunk& c : chunks) {
    if (c.invalid) return refuse(GcmOpened::InvalidText);
  }
  HashKeys keys;
  hash_keys(key, nonce, keys);
  const Block tag = gcm_tag(keys, aad_gmac(algorithms, key, nonce, associated_data),
                            associated_data.size(), chunks, body);
  forget_hashes(chunks);
  if (!in.from_base64 && in.tag.size() != kBlock) return refuse(GcmOpened::Tampered);
  const std::uint8_t* expected = in.from_base64 ? chunks.back().tag.data() : in.tag.data();
  if (CRYPTO_memcmp(tag.data(), expected, kBlock) != 0) return refuse(GcmOpened::Tampered);
  return GcmOpened::Opened;
}

}  // namespace

// A failure of the library leaves the text to the one-pass cipher, which reports its own.
GcmOpened gcm_decrypt_parallel(Key32 key, ByteView nonce, const GcmSource& in, std::size_t body,
                               ByteView associated_data, SecureBytes& plaintext, unsigned threads) {
  try {
    return decrypt_parallel(key, nonce, in, body, associated_data, plaintext, threads);
  } catch (const LibraryFailure&) {
    secure_clear(plaintext.data(), plaintext.size());
    plaintext.clear();
    return GcmOpened::NotRun;
  }
}

}  // namespace vantrope::core::detail
