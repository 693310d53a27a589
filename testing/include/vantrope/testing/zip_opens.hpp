// The check that an archive written by another program opens whole through the sealing core's
// ZIP reader, under both its default and its strict rules.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "vantrope/seal-core/zip_archive.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::testing {

inline Bytes read_file_bytes(const std::filesystem::path& path) {
  return to_bytes(read_text(path));
}

inline constexpr core::ZipOpenRules kStrictZipRules{.relative_names = true,
                                                    .no_unlisted_data = true};

// Every entry of `archive` reads whole under both rule sets.
inline void expect_zip_opens(const Bytes& archive, const std::string& what) {
  for (const core::ZipOpenRules& rules : {core::ZipOpenRules{}, kStrictZipRules}) {
    const auto reader = core::ZipReader::open(archive, rules);
    ASSERT_TRUE(reader.ok()) << what << ": " << reader.error();
    ASSERT_GT(reader->entry_count(), 0u) << what;
    for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
      const auto data = reader->read_index(i, 1 << 26, "");
      EXPECT_TRUE(data.ok()) << what << " entry " << i << ": " << data.error();
    }
  }
}

}  // namespace vantrope::testing
