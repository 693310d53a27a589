#include "store_text.hpp"

namespace vantrope::policy {
namespace {

// Entries and elements stand two levels deep: their lines are indented four more spaces.
std::string nested_text(const OrderedJson& value) {
  const std::string flat = to_pretty(value);
  std::string out;
  out.reserve(flat.size() + flat.size() / 8);
  for (const char c : flat) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// An entry's line start: indentation, the key as a JSON string and ": ".
std::string entry_prefix(const std::string& key) {
  return "    " + to_compact(OrderedJson(key)) + ": ";
}

template <class T, class Write>
void map_member(std::string& out, std::string_view name, const RecordMap<T>& map,
                StoreTextCache::Entries<T>& cache, Write write) {
  out += "  \"";
  out += name;
  out += "\": ";
  // Both are ordered by key: one walk finds the records that are new, changed or gone.
  auto kept = cache.begin();
  bool first = true;
  for (const auto& [key, record] : map) {
    while (kept != cache.end() && kept->first < key) kept = cache.erase(kept);
    if (kept == cache.end() || kept->first != key) {
      kept = cache.emplace_hint(
          kept, key,
          StoreTextCache::Entry<T>{record, entry_prefix(key), nested_text(write(record))});
    } else if (!(kept->second.record == record)) {
      kept->second.record = record;
      kept->second.text = nested_text(write(record));
    }
    out += first ? "{\n" : ",\n";
    first = false;
    out += kept->second.prefix;
    out += kept->second.text;
    ++kept;
  }
  cache.erase(kept, cache.end());
  out += first ? "{}" : "\n  }";
}

// A workspace map, written only when it holds a record.
template <class T, class Write>
void optional_map_member(std::string& out, std::string_view name, const RecordMap<T>& map,
                         StoreTextCache::Entries<T>& cache, Write write) {
  if (map.empty()) {
    cache.clear();
    return;
  }
  out += ",\n";
  map_member(out, name, map, cache, write);
}

}  // namespace

std::string StoreTextCache::build(const Store& store) {
  std::string out;
  out.reserve(last_size_ + 4096);
  out += "{\n";
  map_member(out, "devices", store.devices, devices_, device_to_json);
  out += ",\n";
  map_member(out, "documents", store.documents, documents_, doc_to_json);
  out += ",\n";
  map_member(out, "leases", store.leases, leases_, lease_rec_to_json);
  out += ",\n";
  map_member(out, "sessions", store.sessions, sessions_, session_to_json);
  out += ",\n";

  out += "  \"receipts\": ";
  if (store.receipts.empty()) {
    receipts_.clear();
    out += "[],\n";
  } else {
    out += "[\n";
    // Receipts are only ever appended, so the kept texts are matched by position.
    receipts_.resize(std::min(receipts_.size(), store.receipts.size()));
    for (std::size_t i = 0; i < store.receipts.size(); ++i) {
      const SignedReceipt& receipt = store.receipts[i];
      if (i >= receipts_.size()) {
        receipts_.push_back({receipt, "    ", nested_text(signed_receipt_to_json(receipt))});
      } else if (!(receipts_[i].record == receipt)) {
        receipts_[i] = {receipt, "    ", nested_text(signed_receipt_to_json(receipt))};
      }
      if (i > 0) out += ",\n";
      out += receipts_[i].prefix;
      out += receipts_[i].text;
    }
    out += "\n  ],\n";
  }
  map_member(out, "pending_destroys", store.pending_destroys, pending_destroys_,
             pending_destroy_to_json);
  optional_map_member(out, "workspaces", store.workspaces, workspaces_, workspace_to_json);
  optional_map_member(out, "members", store.members, members_, member_to_json);
  optional_map_member(out, "enrollments", store.enrollments, enrollments_, enrollment_to_json);
  optional_map_member(out, "invitations", store.invitations, invitations_, invitation_to_json);
  optional_map_member(out, "grants", store.grants, grants_, grant_to_json);
  optional_map_member(out, "document_workspaces", store.document_workspaces, document_workspaces_,
                      doc_workspace_to_json);
  out += "\n}";
  last_size_ = out.size();
  return out;
}

}  // namespace vantrope::policy
