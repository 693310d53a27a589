// Reading the audit log back for the audit route.
#include "audit_query.hpp"

#include "vantrope/policy-server/server.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::policy {

std::vector<AuditEvent> read_audit_text(std::string_view text,
                                        const std::optional<std::string>& document_id) {
  std::vector<AuditEvent> events;
  if (!utf8::is_valid(text)) return events;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = has_lf ? end + 1 : end;

    auto event = read_audit_line(line);
    if (!event.ok()) continue;
    if (document_id && event->document_id != *document_id) continue;
    events.push_back(std::move(event).value());
  }
  return events;
}

std::vector<AuditEvent> read_audit(const std::filesystem::path& folder,
                                   const std::optional<std::string>& document_id) {
  const auto text = read_file(folder / kAuditFile);
  if (!text.ok()) return {};
  return read_audit_text(*text, document_id);
}

}  // namespace vantrope::policy
