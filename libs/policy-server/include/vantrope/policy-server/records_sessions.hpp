// Sessions, their checkpoints, and the receipts of completed AI sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/policy-server/records_json.hpp"

namespace vantrope::policy {

namespace session_status {
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kAborted = "aborted";
inline constexpr std::string_view kCompleted = "completed";
}  // namespace session_status

struct CheckpointRec {
  std::uint32_t group = 0;
  std::string checkpoint;
  UtcTime at;

  bool operator==(const CheckpointRec&) const = default;
};

struct SessionRec {
  std::string session_id;
  std::string document_id;
  std::string lease_id;
  std::string purpose;
  std::string status;
  std::vector<CheckpointRec> checkpoints;
  UtcTime opened_at;
  std::optional<UtcTime> closed_at;  // nothing exactly while the status is "open"

  bool operator==(const SessionRec&) const = default;
};

// What the store keeps of a session record that it no longer holds (the cloud server drops
// closed sessions past their retention): its id stays taken, so that no later view gets it,
// and the document it was a view of. Written as that document id alone.
struct DroppedSessionRec {
  std::string document_id;

  bool operator==(const DroppedSessionRec&) const = default;
};

struct Receipt {
  std::string receipt_id;
  std::string document_id;
  std::string sealed_digest;
  std::string session_id;
  std::string purpose;
  std::string connector_id;
  std::string model_identity;
  std::vector<std::uint32_t> atom_groups_delivered;
  std::string input_commitment;
  std::string output_commitment;
  std::string fingerprint;
  UtcTime started_at;
  UtcTime completed_at;
  std::string resulting_state;

  bool operator==(const Receipt&) const = default;
};

struct SignedReceipt {
  Receipt receipt;
  std::string receipt_bytes_b64;
  std::string signature_b64;

  bool operator==(const SignedReceipt&) const = default;
};

// The compact UTF-8 bytes that the server signs and sends as receipt_bytes_b64.
std::string receipt_to_json_bytes(const Receipt& receipt);
// Answer form.
Json signed_receipt_to_value(const SignedReceipt& signed_receipt);

// Store form.
OrderedJson checkpoint_to_json(const CheckpointRec& checkpoint);
json::ReadResult<CheckpointRec> read_checkpoint(const json::Node& node);
OrderedJson session_to_json(const SessionRec& session);
json::ReadResult<SessionRec> read_session(const json::Node& node);
OrderedJson dropped_session_to_json(const DroppedSessionRec& dropped);
json::ReadResult<DroppedSessionRec> read_dropped_session(const json::Node& node);
OrderedJson receipt_to_json(const Receipt& receipt);
json::ReadResult<Receipt> read_receipt(const json::Node& node);
OrderedJson signed_receipt_to_json(const SignedReceipt& signed_receipt);
json::ReadResult<SignedReceipt> read_signed_receipt(const json::Node& node);
// The reading rules of sessions and signed receipts, for the reader of the store.
extern const json::RecordShape kSessionShape;
extern const json::RecordShape kSignedReceiptShape;

}  // namespace vantrope::policy
