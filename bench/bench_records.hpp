// Records that the server benchmarks put in the stores they start from.
#pragma once

#include <string>
#include <utility>

#include "vantrope/policy-server/records_documents.hpp"

namespace vantrope::bench {

// A sealed document, locked, registered by `owner` at `at`, with a key share.
inline policy::DocRec locked_document(std::string id, std::string owner, UtcTime at) {
  policy::DocRec doc;
  doc.document_id = std::move(id);
  doc.label = "Quarterly report";
  doc.sealed_document_digest = std::string(64, 'c');
  doc.state = "LOCKED";
  doc.policy = {true, false, "LOCKED", 300, false, false, true};
  doc.k_policy_b64 = "AAECAwQFBgcICQoLDA0ODwABAgMEBQYHCAkKCwwNDg8=";
  doc.owner_device = std::move(owner);
  doc.registered_at = at;
  return doc;
}

}  // namespace vantrope::bench
