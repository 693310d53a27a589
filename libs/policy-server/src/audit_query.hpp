// Reading the audit log back for the audit route.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/policy-server/audit.hpp"

namespace vantrope::policy {

// Every readable event of the log's text in file order, or only those whose document id is
// `document_id` when one is given. Lines end in LF or CR LF; a line that is no event is left
// out. A text that is not UTF-8 as a whole reads as no events.
std::vector<AuditEvent> read_audit_text(std::string_view text,
                                        const std::optional<std::string>& document_id);

// read_audit_text of folder/audit.jsonl, read anew on every call; a missing or unreadable
// file reads as no events.
std::vector<AuditEvent> read_audit(const std::filesystem::path& folder,
                                   const std::optional<std::string>& document_id);

}  // namespace vantrope::policy
