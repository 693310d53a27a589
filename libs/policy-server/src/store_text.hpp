// The text of store.json, built from record texts kept between writes, so that a write costs
// a comparison for every record that has not changed instead of writing it again. The text
// is byte for byte that of store_to_pretty_json.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vantrope/policy-server/store.hpp"

namespace vantrope::policy {

class StoreTextCache {
 public:
  std::string build(const Store& store);

  template <class T>
  struct Entry {
    T record;
    std::string prefix;  // the indentation and, for a map entry, the key
    std::string text;    // the record's pretty text, indented for its place in the file
  };
  template <class T>
  using Entries = std::map<std::string, Entry<T>, std::less<>>;

 private:
  Entries<DeviceRec> devices_;
  Entries<DocRec> documents_;
  Entries<LeaseRec> leases_;
  Entries<SessionRec> sessions_;
  std::vector<Entry<SignedReceipt>> receipts_;
  Entries<PendingDestroy> pending_destroys_;
  Entries<WorkspaceRec> workspaces_;
  Entries<MemberRec> members_;
  Entries<EnrollmentRec> enrollments_;
  Entries<InvitationRec> invitations_;
  Entries<GrantRec> grants_;
  Entries<DocWorkspaceRec> document_workspaces_;
  std::size_t last_size_ = 0;
};

}  // namespace vantrope::policy
