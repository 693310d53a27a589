// An index of audit.jsonl's lines: where each line begins, filed under the document that it
// names or, for a line that names none, under its device. Kept as lines are appended, and
// built from the file when the server starts, so that an audit answer reads the lines of what
// its caller may see rather than every tenant's history.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantrope/support/files.hpp"

namespace vantrope::policy {

// Where a line of the log is filed: under the document it names, else under its device; none
// for a line that is no event or names neither. A line that read_audit_line reads is filed
// under what it reads there; a line that it cannot read may be filed all the same.
struct AuditFiling {
  bool by_document = false;
  std::string key;
};
std::optional<AuditFiling> audit_filing(std::string_view line);

class AuditIndex {
 private:
  // The starts of the lines filed under one key, oldest first: each start less the one
  // before it (the first: the start itself), in LEB128, a byte or three a line.
  struct Lines {
    std::string steps;
    std::uint64_t last = 0;  // the newest start
  };

 public:
  // Watches the appends to `log` and files every line the file holds. Build it before the
  // server serves: a log as large as the history is read whole here.
  explicit AuditIndex(std::filesystem::path log);
  AuditIndex(const AuditIndex&) = delete;
  AuditIndex& operator=(const AuditIndex&) = delete;

  // Files the lines that the log holds and the index does not: those written other than
  // through append_durably and append_unflushed. A log cut back under the index is filed anew.
  // Waits for an append under way.
  void catch_up();
  // catch_up(), when a log of `size` bytes holds more than a little past what the index files,
  // or less: a read reads the few lines past it itself, without waiting for an append.
  void catch_up_to(std::uint64_t size);

  // The lines of some documents and devices, newest first, as the index holds them now.
  class Walk {
   public:
    // Every line of the log that begins before this is filed; those after it are not yet.
    std::uint64_t end() const { return end_; }
    // The starts of up to `count` further lines, newest first; none once all are given.
    std::vector<std::uint64_t> next(std::size_t count);

   private:
    friend class AuditIndex;
    struct Cursor {
      const Lines* lines;
      std::size_t position;  // where the step of `start` ends
      std::uint64_t start;
      bool operator<(const Cursor& other) const { return start < other.start; }
    };
    const AuditIndex* index_ = nullptr;
    std::uint64_t generation_ = 0;
    std::uint64_t end_ = 0;
    std::vector<Cursor> heap_;  // the newest start on top
  };
  Walk walk(const std::vector<std::string>& documents,
            const std::vector<std::string>& devices) const;

  // The lines filed, and the bytes the index holds for them.
  std::uint64_t lines() const;
  std::size_t memory_bytes() const;

  // The turn of one audit read. A few run without a time bound; the others must end within
  // kBoundedReadTime, or give up: so reads of a long history cannot hold every handler.
  class ReadTurn {
   public:
    explicit ReadTurn(AuditIndex& index);
    ~ReadTurn();
    ReadTurn(const ReadTurn&) = delete;
    ReadTurn& operator=(const ReadTurn&) = delete;
    // Whether the read has used up its time.
    bool over() const;

   private:
    AuditIndex* index_;
    bool bounded_;
    std::chrono::steady_clock::time_point deadline_;
  };
  static constexpr int kUnboundedReads = 2;
  static constexpr std::chrono::milliseconds kBoundedReadTime{1000};

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  using LinesByKey = std::unordered_map<std::string, Lines, KeyHash, std::equal_to<>>;

  void seen(std::uint64_t offset, std::string_view bytes);
  // Under mutex_: files the lines of `text`, which begins at end_; end_ moves past the last
  // whole line.
  void file_text(std::string_view text);
  // Under mutex_: files the lines of the log from end_ up to `until`, read from the file.
  void file_from_log(std::uint64_t until);
  void file_line(std::uint64_t start, std::string_view line);

  const std::filesystem::path log_;
  mutable std::mutex mutex_;
  std::uint64_t end_ = 0;
  std::uint64_t generation_ = 0;  // moves when the index is filed anew
  std::uint64_t lines_ = 0;
  LinesByKey by_document_;
  LinesByKey by_device_;
  std::atomic<int> unbounded_reads_{0};
  // Last, so that the watch ends before what it files into does.
  AppendWatch watch_;
};

}  // namespace vantrope::policy
