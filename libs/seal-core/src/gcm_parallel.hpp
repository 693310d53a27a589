// AES-256-GCM over large inputs on several threads, byte for byte the result of one GCM pass.
//
// The input is cut into chunks on 48-byte boundaries (whole cipher blocks and whole base64
// groups) that the threads take in turn. A chunk is run through the counter mode from the
// counter where it starts and its ciphertext is hashed as a GMAC; the chunks' hashes are then
// joined with powers of the hash key H into the one GCM tag. A single pass is bound by one core,
// these inputs by the memory: several cores are what makes large documents fast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantrope/seal-core/crypto.hpp"

namespace vantrope::core::detail {

// Inputs from this size on are sealed and opened on several threads.
inline constexpr std::size_t kParallelGcmMinSize = std::size_t{4} << 20;
// GCM's longest plaintext, 2^39 - 256 bits. Below it the 32-bit block counter never wraps, so
// counter mode over the whole 128-bit block gives GCM's key stream; longer inputs are left to
// the one-pass cipher, which refuses them.
inline constexpr std::uint64_t kGcmMaxTextSize = (std::uint64_t{1} << 36) - 32;

// An element of GF(2^128) in GCM's bit order: `hi` holds bytes 0-7 of the block big-endian,
// and the first bit of the block is the coefficient of x^0.
struct GfBlock {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  friend bool operator==(const GfBlock&, const GfBlock&) = default;
  // Addition in the field.
  friend GfBlock operator^(GfBlock a, GfBlock b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }
};

inline constexpr GfBlock kGfOne{std::uint64_t{1} << 63, 0};

GfBlock gf_load(const std::uint8_t* block);
void gf_store(GfBlock value, std::uint8_t* block);
// The product in GCM's field; its time does not depend on the values.
GfBlock gf_multiply(GfBlock x, GfBlock y);
// h^k by square-and-multiply.
GfBlock gf_power(GfBlock h, std::uint64_t k);

// How many threads a text of `size` bytes is sealed or opened on: 1 (the one-pass cipher)
// below kParallelGcmMinSize, on a single core, or beyond GCM's length limit.
unsigned gcm_threads(std::size_t size);

// Length of every chunk but the last: `size` shared among `threads`, at most about 1 MiB.
std::size_t gcm_chunk_length(std::size_t size, unsigned threads);

// AES-256-GCM of `plaintext` under a 12-byte nonce, on up to `threads` threads, into `out`:
// the ciphertext followed by the tag, or the base64 text of both. The input must be within
// GCM's length limit (gcm_threads decides that).
void gcm_encrypt_parallel(Key32 key, ByteView nonce, ByteView plaintext, ByteView associated_data,
                          Bytes& out, unsigned threads);
void gcm_encrypt_parallel(Key32 key, ByteView nonce, ByteView plaintext, ByteView associated_data,
                          std::string& out, unsigned threads);

// What the parallel decryption reads: the ciphertext without its tag plus the tag, or the
// base64 text of the ciphertext followed by the tag.
struct GcmSource {
  ByteView ciphertext{};
  ByteView tag{};
  std::string_view base64{};
  bool from_base64 = false;
};

enum class GcmOpened {
  Opened,
  InvalidText,  // the base64 text is not strict base64 (reported before any tag check)
  Tampered,     // the tag does not match: `plaintext` has been cleared
  NotRun,       // a worker could not run (memory): the caller takes the one-pass cipher
};

// Decrypts `body` bytes into `plaintext` on up to `threads` threads and checks the tag over the
// ciphertext before it returns; `plaintext` holds the verified bytes on Opened and nothing
// otherwise. For a base64 source the text's length must already be a multiple of 4 and say
// body + 16 bytes.
GcmOpened gcm_decrypt_parallel(Key32 key, ByteView nonce, const GcmSource& in, std::size_t body,
                               ByteView associated_data, SecureBytes& plaintext, unsigned threads);

}  // namespace vantrope::core::detail
