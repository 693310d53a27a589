// Whether two trees of the strict JSON reader hold the same values, wherever in their texts
// the values stood: for checks that two ways of reading one text agree.
#pragma once

#include <cstddef>

#include "vantrope/support/json_reader.hpp"

namespace vantrope::testing {

inline bool same_tree(const json::Node& a, const json::Node& b) {
  if (a.type != b.type || a.boolean != b.boolean || a.unsigned_value != b.unsigned_value ||
      a.negative_value != b.negative_value || a.text != b.text || a.numbers != b.numbers ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size())
    return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!same_tree(a.items[i], b.items[i])) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].key != b.members[i].key || !same_tree(a.members[i].value, b.members[i].value))
      return false;
  return true;
}

}  // namespace vantrope::testing
