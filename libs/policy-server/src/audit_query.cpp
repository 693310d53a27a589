// Reading the audit log back for the audit route.
#include "audit_query.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// The lines read at a time through the index.
constexpr std::size_t kIndexedBlock = 256;
// A line through the index is read in pieces of this size until its end.
constexpr std::size_t kLinePiece = 1024;
// Lines through the index that begin this near each other are read at once.
constexpr std::uint64_t kNearLines = 256 * 1024;

// The line without a carriage return before its end.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The newest events that an answer holds, gathered newest first: at most `limit`, and no more
// than fit, with their lines, in `max_bytes`. The first that does not fit ends the answer, so
// that no event is skipped for an older one.
class NewestEvents {
 public:
  NewestEvents(std::size_t limit, std::size_t max_bytes) : limit_(limit), max_bytes_(max_bytes) {}

  bool wants_more() const { return events_.size() < limit_ && !full_; }
  // Events older than those added before, newest first.
  void add(std::vector<AuditEvent>& older) {
    for (AuditEvent& event : older) {
      if (events_.size() == limit_) break;
      const std::size_t size = audit_line(event).size();
      if (size > max_bytes_ - bytes_) {
        full_ = true;
        break;
      }
      bytes_ += size;
      events_.push_back(std::move(event));
    }
  }
  std::vector<AuditEvent> in_file_order() && {
    std::reverse(events_.begin(), events_.end());
    return std::move(events_);
  }

 private:
  std::size_t limit_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  bool full_ = false;
  std::vector<AuditEvent> events_;  // newest first
};

// The event of one line that the document filter lets through.
std::optional<AuditEvent> filtered_event(std::string_view line,
                                         const std::optional<std::string>& document_id) {
  if (!utf8::is_valid(line)) return std::nullopt;
  auto event = read_audit_line(line);
  if (!event.ok() || (document_id && event->document_id != *document_id)) return std::nullopt;
  return std::move(event).value();
}

// Reads the lines of [begin, end) of `file` back from `end`, a block at a time; `begin` is a
// line's start. Each block's events that the document filter lets through go to `take`,
// newest first, which answers whether to read on. A line that is not UTF-8 is left out alone.
void read_back(std::ifstream& file, std::uint64_t begin, std::uint64_t end,
               const std::optional<std::string>& document_id,
               const std::function<bool(std::vector<AuditEvent>&)>& take) {
  std::uint64_t position = end;
  // The start of a line whose beginning lies in the block before, with its line feed.
  std::string carried;
  std::string text;
  while (position > begin) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kTailBlock, position - begin));
    position -= size;
    text.resize(size);
    if (!file.seekg(static_cast<std::streamoff>(position)) || !file.read(text.data(), size)) break;
    text += carried;
    // Only the lines that begin in this block are whole; at `begin` every one is.
    std::size_t first = 0;
    if (position > begin) {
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
      if (auto event = filtered_event(line, document_id)) block.push_back(std::move(*event));
      if (lf == std::string_view::npos) break;
      rest = rest.substr(0, lf);
    }
    carried = text.substr(0, first);
    if (!take(block)) return;
  }
}

// The line of the log that begins at `start`, without its line feed, in `line`.
bool read_line_at(int fd, std::uint64_t start, std::string& line) {
  line.clear();
  for (;;) {
    const std::size_t held = line.size();
    line.resize(held + kLinePiece);
    const ssize_t n = ::pread(fd, line.data() + held, kLinePiece, static_cast<off_t>(start + held));
    if (n < 0 && errno == EINTR) {
      line.resize(held);
      continue;
    }
    if (n <= 0) {
      line.resize(held);
      return !line.empty();
    }
    line.resize(held + static_cast<std::size_t>(n));
    const std::size_t lf = line.find('\n', held);
    if (lf != std::string::npos) {
      line.resize(lf);
      return true;
    }
  }
}

// The lines of the log that begin at `starts`, each without its line feed: those near each
// other in one read, as a document's lines often are. A line that cannot be read is empty.
std::vector<std::string> lines_at(int fd, const std::vector<std::uint64_t>& starts) {
  std::vector<std::string> lines(starts.size());
  if (starts.empty()) return lines;
  const auto [low, high] = std::minmax_element(starts.begin(), starts.end());
  std::string window;
  if (*high - *low <= kNearLines) {
    window.resize(static_cast<std::size_t>(*high - *low) + kLinePiece);
    const ssize_t n = ::pread(fd, window.data(), window.size(), static_cast<off_t>(*low));
    window.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t at = static_cast<std::size_t>(starts[i] - *low);
    const std::size_t lf = at < window.size() ? window.find('\n', at) : std::string::npos;
    if (lf != std::string::npos)
      lines[i].assign(window, at, lf - at);
    else
      read_line_at(fd, starts[i], lines[i]);
  }
  return lines;
}

}  // namespace

std::vector<AuditEvent> read_audit_tail(const std::filesystem::path& folder,
                                        const std::optional<std::string>& document_id,
                                        std::size_t limit, std::size_t max_bytes,
                                        const std::function<void(std::vector<AuditEvent>&)>& keep) {
  NewestEvents newest(limit, max_bytes);
  std::ifstream file(folder / kAuditFile, std::ios::binary);
  if (!newest.wants_more() || !file || !file.seekg(0, std::ios::end)) return {};
  const auto end = static_cast<std::uint64_t>(file.tellg());
  read_back(file, 0, end, document_id, [&](std::vector<AuditEvent>& block) {
    keep(block);
    newest.add(block);
    return newest.wants_more();
  });
  return std::move(newest).in_file_order();
}

std::optional<std::vector<AuditEvent>> read_indexed_audit_tail(
    const std::filesystem::path& folder, AuditIndex& index, const AuditSources& sources,
    const std::optional<std::string>& document_id, std::size_t limit, std::size_t max_bytes,
    const std::function<void(std::vector<AuditEvent>&)>& keep, const std::function<bool()>& over) {
  NewestEvents newest(limit, max_bytes);
  if (!newest.wants_more()) return std::vector<AuditEvent>{};
  const std::filesystem::path path = folder / kAuditFile;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::vector<AuditEvent>{};
  index.catch_up_to(size);
  AuditIndex::Walk walk = index.walk(sources.documents, sources.devices);
  // Measured after the walk, so that every line it gives lies before the end.
  std::ifstream file(path, std::ios::binary);
  if (!file || !file.seekg(0, std::ios::end)) return std::vector<AuditEvent>{};
  const auto end = static_cast<std::uint64_t>(file.tellg());
  bool gave_up = false;
  const auto take = [&](std::vector<AuditEvent>& block) {
    keep(block);
    newest.add(block);
    if (!newest.wants_more()) return false;
    gave_up = over();
    return !gave_up;
  };
  if (end < walk.end()) {
    // Cut back under the index since it was filed: read as without one.
    read_back(file, 0, end, document_id, take);
  } else {
    // The lines that came since the index was filed, then those it files for the sources.
    read_back(file, walk.end(), end, document_id, take);
    const int fd =
        newest.wants_more() && !gave_up ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    while (fd >= 0) {
      const std::vector<std::uint64_t> starts = walk.next(kIndexedBlock);
      if (starts.empty()) break;
      std::vector<AuditEvent> block;
      for (const std::string& line : lines_at(fd, starts))
        if (auto event = filtered_event(without_cr(line), document_id))
          block.push_back(std::move(*event));
      if (!take(block)) break;
    }
    if (fd >= 0) ::close(fd);
  }
  if (gave_up) return std::nullopt;
  return std::move(newest).in_file_order();
}

std::vector<AuditEvent> read_audit(const std::filesystem::path& folder,
                                   const std::optional<std::string>& document_id) {
  const auto text = read_file(folder / kAuditFile);
  if (!text.ok()) return {};
  return read_audit_text(*text, document_id);
}

}  // namespace vantrope::policy
