// The request bodies of the embedded policy API and the reader that turns request bytes into
// them, by the rules of body_reader.hpp.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/policy-server/body_reader.hpp"
#include "vantrope/policy-server/records_documents.hpp"

namespace vantrope::policy {

struct RegisterDeviceReq {
  std::string device_name;
  bool operator==(const RegisterDeviceReq&) const = default;
};

struct RegisterDocReq {
  std::string document_id;
  std::string label;
  std::string sealed_document_digest;
  std::string k_policy_b64;
  std::vector<std::uint32_t> groups;
  Policy policy;
  bool operator==(const RegisterDocReq&) const = default;
};

struct LeaseReq {
  std::string purpose;
  std::optional<std::string> connector_id;
  bool operator==(const LeaseReq&) const = default;
};

struct OpenSessionReq {
  std::string lease_id;
  std::string purpose;
  bool operator==(const OpenSessionReq&) const = default;
};

struct CheckpointReq {
  std::string lease_id;
  std::uint32_t group = 0;
  std::string checkpoint;
  bool operator==(const CheckpointReq&) const = default;
};

struct CompleteReq {
  std::string lease_id;
  std::string connector_id;
  std::string model_identity;
  std::vector<std::uint32_t> atom_groups_delivered;
  std::string input_commitment;
  std::string output_commitment;
  std::string fingerprint;
  bool operator==(const CompleteReq&) const = default;
};

struct DestroyReq {
  std::string confirmation;
  bool operator==(const DestroyReq&) const = default;
};

struct TamperReq {
  std::string detail;
  bool operator==(const TamperReq&) const = default;
};

struct SearchAuditReq {
  std::string query_fp;  // each field defaults when absent
  std::string query;
  std::uint64_t hits = 0;
  std::vector<std::uint32_t> pages;
  bool operator==(const SearchAuditReq&) const = default;
};

// A view opens a document of at most this many pages (the viewer refuses a longer one), so the
// hits of a search lie on pages 0 to kViewPages - 1.
inline constexpr std::uint32_t kViewPages = 2000;

// The pages that a search's audit line records: each page a view can have, once, in the order
// sent. However many pages a body names, this holds at most kViewPages of them.
class SearchPages {
 public:
  void add(std::uint32_t page) {
    if (page >= kViewPages || seen_[page]) return;
    seen_[page] = true;
    pages_.push_back(page);
  }
  const std::vector<std::uint32_t>& pages() const { return pages_; }
  std::vector<std::uint32_t> take() { return std::move(pages_); }

 private:
  std::bitset<kViewPages> seen_;
  std::vector<std::uint32_t> pages_;
};

// The whole reader: content type, size limit, then the text.
template <class T>
BodyResult<T> read_body(std::optional<std::string_view> content_type, std::string_view body);

// Size limit and text only, for a caller that has already checked the content type.
template <class T>
BodyResult<T> parse_body(std::string_view body);

// parse_body<SearchAuditReq> with the pages read straight into their SearchPages as the reader
// meets them, never kept whole: the same bodies are accepted and refused, with the same texts,
// and `pages` holds what the search's line records.
BodyResult<SearchAuditReq> parse_search_body(std::string_view body);

// Every body record, for the reader's instantiations.
#define VX_POLICY_BODIES(X) \
  X(RegisterDeviceReq)      \
  X(RegisterDocReq)         \
  X(LeaseReq)               \
  X(OpenSessionReq)         \
  X(CheckpointReq)          \
  X(CompleteReq)            \
  X(DestroyReq)             \
  X(TamperReq)              \
  X(SearchAuditReq)

#define VX_POLICY_BODY(T)                                                                        \
  extern template BodyResult<T> read_body<T>(std::optional<std::string_view>, std::string_view); \
  extern template BodyResult<T> parse_body<T>(std::string_view);
VX_POLICY_BODIES(VX_POLICY_BODY)
#undef VX_POLICY_BODY

}  // namespace vantrope::policy
