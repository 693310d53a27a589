// Reading the audit log back for the audit route.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit_index.hpp"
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

// The newest events of folder/audit.jsonl, filtered as read_audit does and then by `keep`, at
// most `limit` of them and no more than fit, with their lines, in `max_bytes`, in file order.
// The file is read from its end, a block at a time, until either bound is met or its start is
// reached: `keep` is given each block's events, newest first, and erases those to leave out. A
// line that is not UTF-8 is left out alone.
std::vector<AuditEvent> read_audit_tail(const std::filesystem::path& folder,
                                        const std::optional<std::string>& document_id,
                                        std::size_t limit, std::size_t max_bytes,
                                        const std::function<void(std::vector<AuditEvent>&)>& keep);

// What an audit read may look at for its caller: the lines that the index files under these
// documents and devices.
struct AuditSources {
  std::vector<std::string> documents;
  std::vector<std::string> devices;
};

// read_audit_tail through `index`: the same events, when every event that `keep` may keep
// lies in the lines of `sources`. Reads the lines filed under them and those not filed yet,
// and so costs what the sources hold, not the log. None when `over`, asked after each block,
// ended the read before the answer was whole.
std::optional<std::vector<AuditEvent>> read_indexed_audit_tail(
    const std::filesystem::path& folder, AuditIndex& index, const AuditSources& sources,
    const std::optional<std::string>& document_id, std::size_t limit, std::size_t max_bytes,
    const std::function<void(std::vector<AuditEvent>&)>& keep, const std::function<bool()>& over);

}  // namespace vantrope::policy
