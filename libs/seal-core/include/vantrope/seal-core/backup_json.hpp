// The JSON texts of the key backup: the bundle file (pretty) and its plaintext entry list
// (compact). Every key is required; values are not checked here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vantrope/seal-core/backup.hpp"
#include "vantrope/seal-core/error.hpp"

namespace vantrope::core {

CoreResult<BundleFile> bundle_from_json(std::string_view text);
CoreResult<std::string> bundle_to_pretty_json(const BundleFile& bundle);

CoreResult<std::vector<BackupEntry>> backup_entries_from_json(std::string_view text);
// "[{"name":…,"data_b64":…},…]" without any white space; "[]" for none.
CoreResult<std::string> backup_entries_to_json_bytes(const std::vector<BackupEntry>& entries);

}  // namespace vantrope::core
