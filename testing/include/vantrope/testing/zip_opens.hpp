// The checks that an archive written by another program opens whole through the sealing core's
// ZIP reader, under both its default and its strict rules, and that one we wrote opens whole in
// other programs' readers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "vantrope/seal-core/zip_archive.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/process.hpp"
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

// `unzip -t` and Python's zipfile read the archive at `path` whole, every entry Deflate with its
// CRC; `entry_check` is one more Python assertion on each entry `i`. Answers zipfile's line
// "name size" for each entry, in order.
inline std::string expect_other_readers_open(const std::filesystem::path& path,
                                             const std::string& entry_check = "True") {
  const auto unzip = run_program({"unzip", "-t", path.string()}, {.output = Output::Both});
  EXPECT_EQ(unzip.status, 0) << unzip.out;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
  const std::string script = R"(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        data = z.read(i)
        assert i.compress_type == zipfile.ZIP_DEFLATED and zlib.crc32(data) == i.CRC
        assert )" + entry_check +
                             R"(
        print(i.filename, len(data))
)";
  const auto python =
      run_program({"python3", "-c", script, path.string()}, {.output = Output::Both});
  EXPECT_EQ(python.status, 0) << python.out;
  return python.out;
}

}  // namespace vantrope::testing
