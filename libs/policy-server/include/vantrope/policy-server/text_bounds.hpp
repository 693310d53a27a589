// The longest text that a caller may have the server store or write into an audit line, field by
// field, and the longest list of numbers. Texts count characters (Unicode scalar values), so that
// a Korean name fits as a Latin one does; a stored value is then at most four bytes a character,
// and its audit line at most six (an escaped control character). A body that holds a longer value
// is refused by the body reader as a body of the wrong shape (422), with the field and its bound
// named. Each bound is far above what the desktop sends; what it bounds is how much one request
// can add to store.json or to one audit line, so that nobody can push another's events out of an
// audit answer that holds the newest lines.
#pragma once

#include <cstddef>

namespace vantrope::policy::bounds {

// Identifiers that a client chooses and the server files records under. The desktop's are 20 or
// 21 characters ("doc_" or "sess_" and 16 hexadecimal digits); 128 holds a UUID with any prefix.
inline constexpr std::size_t kDocumentIdChars = 128;   // RegisterDocReq.document_id
inline constexpr std::size_t kSessionIdChars = 128;    // the path of POST /v1/sessions/:id/open
inline constexpr std::size_t kConnectorIdChars = 128;  // LeaseReq and CompleteReq.connector_id

// Names that people read. A host name has at most 64 characters; a label is typed by the sender,
// and a file name has at most 255 bytes. A workspace's name, made from its first device's name,
// is that name and 8 characters more.
inline constexpr std::size_t kDeviceNameChars = 256;     // RegisterDeviceReq.device_name
inline constexpr std::size_t kLabelChars = 256;          // RegisterDocReq.label
inline constexpr std::size_t kModelIdentityChars = 256;  // CompleteReq.model_identity

// Digests, commitments and key shares, in hexadecimal or base64: a SHA-512 digest is 128
// hexadecimal digits, the document's 32-byte key share 44 characters of base64.
inline constexpr std::size_t kDigestChars = 256;      // RegisterDocReq.sealed_document_digest
inline constexpr std::size_t kKeyShareChars = 256;    // RegisterDocReq.k_policy_b64
inline constexpr std::size_t kCommitmentChars = 256;  // CompleteReq: both commitments, fingerprint
// A search's fingerprint of its query: the desktop's has 16 characters, and the line keeps 32.
inline constexpr std::size_t kQueryFpChars = 256;  // SearchAuditReq.query_fp

// Free texts. The desktop's tamper report is its list of integrity issues, a line or two for
// each; a checkpoint is an AI client's note, of which the audit line keeps 16 bytes.
inline constexpr std::size_t kTamperDetailChars = 4096;  // TamperReq.detail
inline constexpr std::size_t kCheckpointChars = 4096;    // CheckpointReq.checkpoint

// Atom groups, which each lease of the document repeats: the desktop's documents have at most
// three.
inline constexpr std::size_t kGroupEntries = 1024;  // RegisterDocReq.groups, atom_groups_delivered

}  // namespace vantrope::policy::bounds
