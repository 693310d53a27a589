// Reading the audit log back for the audit route.
#include "audit_query.hpp"

#include <algorithm>
#include <fstream>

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

namespace {

// Reads of the log's end come in blocks of this size.
constexpr std::size_t kTailBlock = 64 * 1024;

// The line without a carriage return before its end.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<AuditEvent> read_audit_tail(const std::filesystem::path& folder,
                                        const std::optional<std::string>& document_id,
                                        std::size_t limit, std::size_t max_bytes,
                                        const std::function<void(std::vector<AuditEvent>&)>& keep) {
  std::vector<AuditEvent> newest_first;
  std::ifstream file(folder / kAuditFile, std::ios::binary);
  if (!file || !file.seekg(0, std::ios::end)) return newest_first;
  std::uint64_t position = static_cast<std::uint64_t>(file.tellg());
  // The start of a line whose beginning lies in the block before, with its line feed.
  std::string carried;
  std::string text;
  std::size_t bytes = 0;
  bool full = false;
  while (position > 0 && newest_first.size() < limit && !full) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kTailBlock, position));
    position -= size;
    text.resize(size);
    if (!file.seekg(static_cast<std::streamoff>(position)) || !file.read(text.data(), size)) break;
    text += carried;
    // Only the lines that begin in this block are whole; at the file's start every one is.
    std::size_t first = 0;
    if (position > 0) {
      const std::size_t lf = text.find('\n');
      if (lf == std::string::npos) {
        carried.swap(text);
        continue;
      }
      first = lf + 1;
    }
    std::vector<AuditEvent> block;
    std::string_view rest = std::string_view(text).substr(first);
    // A last line without a line feed is a line, and the line feed that ends the file ends one.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    for (;;) {
      const std::size_t lf = rest.rfind('\n');
      const std::string_view line =
          without_cr(lf == std::string_view::npos ? rest : rest.substr(lf + 1));
      if (utf8::is_valid(line)) {
        auto event = read_audit_line(line);
        if (event.ok() && (!document_id || event->document_id == *document_id))
          block.push_back(std::move(event).value());
      }
      if (lf == std::string_view::npos) break;
      rest = rest.substr(0, lf);
    }
    keep(block);
    for (AuditEvent& event : block) {
      if (newest_first.size() == limit) break;
      const std::size_t size = audit_line(event).size();
      if (size > max_bytes - bytes) {
        full = true;
        break;
      }
      bytes += size;
      newest_first.push_back(std::move(event));
    }
    carried = text.substr(0, first);
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

std::vector<AuditEvent> read_audit(const std::filesystem::path& folder,
                                   const std::optional<std::string>& document_id) {
  const auto text = read_file(folder / kAuditFile);
  if (!text.ok()) return {};
  return read_audit_text(*text, document_id);
}

}  // namespace vantrope::policy
