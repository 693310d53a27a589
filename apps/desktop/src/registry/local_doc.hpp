// One entry of the local document registry and the JSON text of registry.json: a list of
// entries in the order they were added, read strictly, written in the fixed indented layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/support/json_reader.hpp"
#include "vantrope/support/time.hpp"

namespace vantrope::desktop {

struct LocalDoc {
  std::string document_id;  // the key by which entries are found
  std::string label;
  std::string file_name;  // the source's file name, or a received package's original_file_name
  std::string sealed_path;
  std::string vault_path;
  std::string package_path;  // empty when an entry was written without it
  UtcTime created_at;
  std::uint64_t atom_count = 0;  // 1 for a whole-document seal
  std::vector<std::uint32_t> groups;

  bool operator==(const LocalDoc&) const = default;
};

// A path as the registry stores it: its bytes, with every sequence that is not UTF-8 replaced
// by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The whole list, or the first fault in reading order: keys matched exactly, unknown keys
// skipped, a repeated or missing key refused (package_path defaults to ""), created_at any
// RFC 3339 time with an offset, taken to UTC; each entry in object or array form; only space,
// tab, LF and CR after the list. One bad entry makes the whole text unreadable.
json::ReadResult<std::vector<LocalDoc>> registry_from_json(std::string_view text);

// Two-space indent, keys in declared order, one group number per line, "[]" for an empty list,
// created_at in UTC with "Z" and the shortest of 0, 3, 6 or 9 fraction digits, no line break at
// the end. A byte that is not UTF-8 is written as U+FFFD.
std::string registry_to_pretty_json(const std::vector<LocalDoc>& entries);

}  // namespace vantrope::desktop
