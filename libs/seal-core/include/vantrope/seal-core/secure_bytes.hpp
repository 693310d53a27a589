// Byte buffers for keys, key shares and restored plaintext: their memory is overwritten with
// zeros before it is released, including the old buffer when the vector grows.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vantrope/support/bytes.hpp"

namespace vantrope::core {

void secure_clear(void* data, std::size_t size);

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_clear(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

inline SecureBytes secure_copy(ByteView bytes) { return SecureBytes(bytes.begin(), bytes.end()); }

// A key argument of exactly 32 bytes.
using Key32 = std::span<const std::uint8_t, 32>;

// The view as a 32-byte key, or nothing when it has another length.
inline std::optional<Key32> as_key32(ByteView bytes) {
  if (bytes.size() != 32) return std::nullopt;
  return Key32(bytes.data(), 32);
}

// A 32-byte secret key held by value, cleared when released.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(Key32 key) { std::copy(key.begin(), key.end(), bytes_.begin()); }
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { secure_clear(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return 32; }
  Key32 key() const { return Key32(bytes_); }
  operator Key32() const { return key(); }
  ByteView view() const { return ByteView(bytes_); }

 private:
  std::array<std::uint8_t, 32> bytes_;
};

}  // namespace vantrope::core
