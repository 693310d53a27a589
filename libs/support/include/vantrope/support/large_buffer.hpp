// Sizing of large buffers. First touches of fresh memory dominate the cost of a one-shot
// pass over tens of megabytes, so large buffers ask for transparent huge pages before use.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace vantrope {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

inline void advise_huge_pages(void* data, std::size_t size) {
  if (size < 2 * kHugePage) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  // Only a hint: where the system refuses, the buffer works the same with small pages.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Faults the pages of [data, data + size) in ahead of their first write, which costs less
// than taking the faults one by one; only a hint, like the advice above.
inline void populate_pages(void* data, std::size_t size) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it harmlessly
#endif
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Resizes a vector or string to `size`, advising huge pages before the first touch.
template <class Buffer>
void size_large_buffer(Buffer& buffer, std::size_t size) {
  buffer.reserve(size);
  advise_huge_pages(buffer.data(), size);
  buffer.resize(size);
}

}  // namespace vantrope
