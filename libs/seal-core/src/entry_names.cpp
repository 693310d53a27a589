/*
 * Names are checked in one pass that stops at the first fault: each is tested alone for a zero
 * byte and, on request, for leaving its root, then looked up lower-cased among the names before
 * it. The table only views the caller's characters, while a returned fault owns its text, made
 * printable by shown_entry_name.
 */
#include "entry_names.hpp"

#include <cstdio>
#include <unordered_map>

#include "vantrope/support/utf8.hpp"

namespace vantrope::core {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Names come from the input: messages stay valid UTF-8 and free of control characters.
std::string shown_entry_name(std::string_view name) {
  const std::string text = utf8::lossy(name);
  std::string out;
  for (const char c : text) {
    // Where plain char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

bool climbs_out(std::string_view name) {
  if (!name.empty() && is_separator(name.front())) return true;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return true;
  // Depth below the root: "a/../../x" goes 1, 0, -1 and is refused at the second "..", while
  // "a/../x" goes 1, 0, 1 and passes.
  long depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view step = name.substr(start, end - start);
    if (step == "..") {
      if (--depth < 0) return true;
    } else if (!step.empty() && step != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

std::optional<EntryNameFault> find_entry_name_fault(const std::vector<std::string_view>& names,
                                                    bool relative_only) {
  std::unordered_map<std::string, std::string_view> folded;  // lower-cased name -> first name
  folded.reserve(names.size());
  for (const std::string_view name : names) {
    if (name.find('\0') != std::string_view::npos) {
      return EntryNameFault{EntryNameFault::Kind::ZeroByte, shown_entry_name(name), {}};
    }
    if (relative_only && climbs_out(name)) {
      return EntryNameFault{EntryNameFault::Kind::NotRelative, shown_entry_name(name), {}};
    }
    // When the key is already there, emplace keeps the earlier entry, so "A.txt" then "a.txt"
    // finds "A.txt" here and is CaseOnly, not Repeated.
    const auto [at, added] = folded.emplace(ascii_lower(name), name);
    if (added) continue;
    if (at->second == name) {
      return EntryNameFault{EntryNameFault::Kind::Repeated, shown_entry_name(name), {}};
    }
    return EntryNameFault{EntryNameFault::Kind::CaseOnly, shown_entry_name(name),
                          shown_entry_name(at->second)};
  }
  return std::nullopt;
}

}  // namespace vantrope::core
