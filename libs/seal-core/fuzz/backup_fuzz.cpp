// A .vxbackup file is brought back from anywhere. Feeds arbitrary text to its two readers: the
// bundle file and the entry list that its ciphertext holds. Neither may crash, hang or run out of
// memory, and what each reads, written back, reads the same and writes the same text again.
// The pass-phrase path itself is left out: every attempt costs 310000 rounds of PBKDF2, and
// what it reads after decrypting is the entry list fed here directly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantrope/seal-core/backup_json.hpp"

namespace {

namespace core = vantrope::core;

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bundle = core::bundle_from_json(text); bundle.ok()) {
    const auto written = core::bundle_to_pretty_json(*bundle);
    check(written.ok());
    const auto reread = core::bundle_from_json(*written);
    check(reread.ok() && *reread == *bundle);
    const auto again = core::bundle_to_pretty_json(*reread);
    check(again.ok() && *again == *written);
  }
  if (const auto entries = core::backup_entries_from_json(text); entries.ok()) {
    const auto written = core::backup_entries_to_json_bytes(*entries);
    check(written.ok());
    const auto reread = core::backup_entries_from_json(*written);
    check(reread.ok() && *reread == *entries);
    const auto again = core::backup_entries_to_json_bytes(*reread);
    check(again.ok() && *again == *written);
  }
  return 0;
}
