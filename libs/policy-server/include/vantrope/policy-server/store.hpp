// The store: every record of the policy server, and the text of store.json.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/policy-server/records_devices.hpp"
#include "vantrope/policy-server/records_documents.hpp"
#include "vantrope/policy-server/records_leases.hpp"
#include "vantrope/policy-server/records_sessions.hpp"

namespace vantrope::policy {

// Nothing relies on the order of a map's entries; an ordered map keeps files reproducible.
template <class T>
using RecordMap = std::map<std::string, T>;

struct Store {
  RecordMap<DeviceRec> devices;                // by device_id
  RecordMap<DocRec> documents;                 // by document_id
  RecordMap<LeaseRec> leases;                  // by lease_id
  RecordMap<SessionRec> sessions;              // by session id
  std::vector<SignedReceipt> receipts;         // in order of creation
  RecordMap<PendingDestroy> pending_destroys;  // by document_id

  bool operator==(const Store&) const = default;
};

// The whole text of store.json, without a final line break.
std::string store_to_pretty_json(const Store& store);
// The store as one JSON value, in the form of store.json.
OrderedJson store_to_json(const Store& store);
// The whole content of store.json; all or nothing.
json::ReadResult<Store> read_store(std::string_view file_text);
// A store already parsed, in the form of store.json.
json::ReadResult<Store> read_store_value(const json::Node& root);

}  // namespace vantrope::policy
