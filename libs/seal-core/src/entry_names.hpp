// The names of the entries of a ZIP archive or a key backup, judged as a set before any entry is
// used: two entries that a reader could take for one, and names that would leave the folder
// they are unpacked into.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrope::core {

struct EntryNameFault {
  enum class Kind {
    Repeated,    // two names equal byte for byte
    CaseOnly,    // two names equal once ASCII letters are lower-cased
    ZeroByte,    // a name that C strings would cut short
    NotRelative  // an absolute name, or one whose ".." steps climb above its root
  };
  Kind kind;
  std::string name;   // as shown_entry_name gives it
  std::string other;  // the earlier name of a CaseOnly pair, shown alike
};

// `name` as messages show it: invalid UTF-8 replaced, control characters escaped.
std::string shown_entry_name(std::string_view name);

// True when `name` starts at a root ("/x", "\x", "C:x") or climbs out of it ("../x",
// "a/../../x"); "/" and "\" both separate steps.
bool climbs_out(std::string_view name);

// The first fault of `names` in their order, or nothing. `relative_only` adds NotRelative.
std::optional<EntryNameFault> find_entry_name_fault(const std::vector<std::string_view>& names,
                                                    bool relative_only);

}  // namespace vantrope::core
