#include "audit_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vantrope/policy-server/audit.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::policy {
namespace {

// The log is read back in pieces of this size when it is filed from the file.
constexpr std::size_t kFilePiece = 1u << 20;
// What a read may find past the lines filed before they are filed from the file: lines of an
// append under way, or a few of another writer.
constexpr std::uint64_t kUnfiledBytes = 256u << 10;

// Reads a line as audit_line writes it: the keys in their order, and texts in the names
// without escapes. Anything else is left to the full reading.
class LineStart {
 public:
  explicit LineStart(std::string_view line) : rest_(line) {}

  bool literal(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }
  // A text with any escapes in it, whose value is not needed.
  bool skip_text() {
    if (!literal("\"")) return false;
    for (std::size_t i = 0; i < rest_.size(); ++i) {
      if (rest_[i] == '\\') {
        ++i;
      } else if (rest_[i] == '"') {
        rest_.remove_prefix(i + 1);
        return true;
      }
    }
    return false;
  }
  // null, or a text without escapes: its bytes are its value.
  bool plain_text_or_null(std::optional<std::string_view>& value) {
    if (literal("null")) {
      value.reset();
      return true;
    }
    if (!literal("\"")) return false;
    const std::size_t end = rest_.find_first_of("\"\\");
    if (end == std::string_view::npos || rest_[end] != '"') return false;
    value = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

std::optional<AuditFiling> filing(const std::optional<std::string_view>& document_id,
                                  const std::optional<std::string_view>& device_id) {
  if (document_id) return AuditFiling{true, std::string(*document_id)};
  if (device_id) return AuditFiling{false, std::string(*device_id)};
  return std::nullopt;
}

void put_step(std::string& steps, std::uint64_t value) {
  while (value >= 0x80) {
    steps.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  steps.push_back(static_cast<char>(value));
}

// The step that ends at `end`, and where it begins.
std::uint64_t step_before(const std::string& steps, std::size_t end, std::size_t& begin) {
  begin = end - 1;
  while (begin > 0 && (static_cast<unsigned char>(steps[begin - 1]) & 0x80) != 0) --begin;
  std::uint64_t value = 0;
  for (std::size_t i = end; i-- > begin;)
    value = (value << 7) | (static_cast<unsigned char>(steps[i]) & 0x7f);
  return value;
}

}  // namespace

std::optional<AuditFiling> audit_filing(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  LineStart start(line);
  std::optional<std::string_view> at, document_id, device_id;
  if (start.literal("{\"at\":") && start.plain_text_or_null(at) && at &&
      start.literal(",\"event\":") && start.skip_text() && start.literal(",\"document_id\":") &&
      start.plain_text_or_null(document_id) && start.literal(",\"device_id\":") &&
      start.plain_text_or_null(device_id) && start.literal(",\"detail\":"))
    return filing(document_id, device_id);
  // A key given twice makes a line unreadable, so what a line names is what it names first;
  // other lines are read whole.
  if (!utf8::is_valid(line)) return std::nullopt;
  const auto event = read_audit_line(line);
  if (!event.ok()) return std::nullopt;
  return filing(event->document_id, event->device_id);
}

AuditIndex::AuditIndex(std::filesystem::path log)
    : log_(std::move(log)),
      watch_(log_, [this](std::uint64_t offset, std::string_view bytes) { seen(offset, bytes); }) {
  catch_up();
}

void AuditIndex::catch_up() {
  const auto size = appended_size(log_);
  if (!size.ok()) return;
  std::lock_guard lock(mutex_);
  if (*size < end_) {
    // Cut back by someone else: the starts filed may no longer be lines.
    by_document_.clear();
    by_device_.clear();
    end_ = 0;
    lines_ = 0;
    ++generation_;
  }
  file_from_log(*size);
}

void AuditIndex::catch_up_to(std::uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    if (size >= end_ && size - end_ <= kUnfiledBytes) return;
  }
  catch_up();
}

void AuditIndex::seen(std::uint64_t offset, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (offset == end_) {
    file_text(bytes);
  } else {
    // Lines came that were not seen (or a line before these was not whole): the file holds
    // all of them, as far as these bytes reach.
    file_from_log(offset + bytes.size());
  }
}

void AuditIndex::file_text(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1)
    file_line(end_ + start, text.substr(start, lf - start));
  end_ += start;
}

void AuditIndex::file_from_log(std::uint64_t until) {
  if (until <= end_) return;
  const int fd = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  while (end_ < until) {
    // A piece begins at a line's start; a line longer than the piece is read on.
    const std::size_t held = text.size();
    const std::size_t more =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, until - end_ - held));
    if (more == 0) break;
    text.resize(held + more);
    const ssize_t n = ::pread(fd, text.data() + held, more, static_cast<off_t>(end_ + held));
    if (n < 0 && errno == EINTR) {
      text.resize(held);
      continue;
    }
    if (n <= 0) break;
    text.resize(held + static_cast<std::size_t>(n));
    const std::uint64_t before = end_;
    file_text(text);
    text.erase(0, static_cast<std::size_t>(end_ - before));
  }
  ::close(fd);
}

void AuditIndex::file_line(std::uint64_t start, std::string_view line) {
  const auto filed = audit_filing(line);
  if (!filed) return;
  LinesByKey& map = filed->by_document ? by_document_ : by_device_;
  auto it = map.find(std::string_view(filed->key));
  if (it == map.end()) it = map.emplace(filed->key, Lines{}).first;
  Lines& lines = it->second;
  put_step(lines.steps, lines.steps.empty() ? start : start - lines.last);
  lines.last = start;
  ++lines_;
}

AuditIndex::Walk AuditIndex::walk(const std::vector<std::string>& documents,
                                  const std::vector<std::string>& devices) const {
  Walk walk;
  walk.index_ = this;
  std::lock_guard lock(mutex_);
  walk.generation_ = generation_;
  walk.end_ = end_;
  const auto take = [&](const LinesByKey& map, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      const auto it = map.find(std::string_view(key));
      if (it == map.end()) continue;
      walk.heap_.push_back({&it->second, it->second.steps.size(), it->second.last});
    }
  };
  take(by_document_, documents);
  take(by_device_, devices);
  std::make_heap(walk.heap_.begin(), walk.heap_.end());
  return walk;
}

std::vector<std::uint64_t> AuditIndex::Walk::next(std::size_t count) {
  std::vector<std::uint64_t> starts;
  if (index_ == nullptr) return starts;
  std::lock_guard lock(index_->mutex_);
  // Filed anew since: the lines it points to are gone.
  if (generation_ != index_->generation_) heap_.clear();
  while (starts.size() < count && !heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end());
    Cursor& cursor = heap_.back();
    starts.push_back(cursor.start);
    std::size_t begin = 0;
    const std::uint64_t step = step_before(cursor.lines->steps, cursor.position, begin);
    if (begin == 0) {
      heap_.pop_back();  // that was the key's first line
      continue;
    }
    cursor.position = begin;
    cursor.start -= step;
    std::push_heap(heap_.begin(), heap_.end());
  }
  return starts;
}

std::uint64_t AuditIndex::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t AuditIndex::memory_bytes() const {
  std::lock_guard lock(mutex_);
  // What the maps hold, counted as the allocator gives it out: buckets, nodes, and the texts
  // too long to stay inside their strings.
  const auto heap = [](std::size_t capacity) { return capacity > 15 ? (capacity + 16) & ~15u : 0; };
  std::size_t bytes = 0;
  for (const LinesByKey* map : {&by_document_, &by_device_}) {
    bytes += map->bucket_count() * sizeof(void*);
    for (const auto& [key, lines] : *map)
      bytes += sizeof(std::pair<const std::string, Lines>) + 2 * sizeof(void*) +
               heap(key.capacity()) + heap(lines.steps.capacity());
  }
  return bytes;
}

AuditIndex::ReadTurn::ReadTurn(AuditIndex& index)
    : index_(&index), deadline_(std::chrono::steady_clock::now() + kBoundedReadTime) {
  int running = index.unbounded_reads_.load();
  while (running < kUnboundedReads &&
         !index.unbounded_reads_.compare_exchange_weak(running, running + 1)) {
  }
  bounded_ = running >= kUnboundedReads;
}

AuditIndex::ReadTurn::~ReadTurn() {
  if (!bounded_) index_->unbounded_reads_.fetch_sub(1);
}

bool AuditIndex::ReadTurn::over() const {
  return bounded_ && std::chrono::steady_clock::now() > deadline_;
}

}  // namespace vantrope::policy
