/*
 * Runs container_headers over a table of entry lists on both sides of the 32-bit limits and of the
 * naming rules, and compares only whether each list is accepted.
 */
#include "../src/zip_container.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantrope::core::detail {
namespace {

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

// What an archive without ZIP64 cannot record is refused before a byte is written.
TEST(ZipContainerTest, SizesAndNamesBeyondThePlainFormatAreRefused) {
  struct Case {
    const char* what;
    std::vector<ContainerEntry> entries;
    bool ok;
  };
  // The limits count headers as well as data: for a one-letter name the local header takes at
  // least 31 bytes and the directory record 47, so 4 GiB - 60 compressed bytes push the
  // directory's end past 4 GiB.
  const std::vector<Case> cases = {
      {"just below 4 GiB in all", {{"a", 100, k4GiB - 200, 1}}, true},
      {"a size of 4 GiB - 1", {{"a", k4GiB - 1, 10, 1}}, false},
      {"a compressed size of 4 GiB", {{"a", 10, k4GiB, 1}}, false},
      {"an entry that starts beyond 4 GiB", {{"a", 10, k4GiB - 20, 1}, {"b", 10, 50, 1}}, false},
      {"a directory that ends beyond 4 GiB", {{"a", 10, k4GiB - 60, 1}}, false},
      {"a name that is not ASCII", {{"계약서", 10, 10, 1}}, false},
      {"an empty name", {{"", 10, 10, 1}}, false},
      {"a zero byte in a name", {{std::string_view("a\0b", 3), 10, 10, 1}}, false},
  };
  for (const Case& c : cases) {
    const auto headers = container_headers(c.entries, ZipEntryOptions{});
    EXPECT_EQ(headers.ok(), c.ok) << c.what;
  }
}

}  // namespace
}  // namespace vantrope::core::detail
