// The journal beside store.json: the changes made since store.json was last written whole,
// one line for each durable write. A change costs one small flushed append instead of a
// rewrite of the whole store; store.json is written anew (a checkpoint) from time to time,
// and start-up reads store.json and then the journal that follows it.
//
// Every line is "<check> <json>\n", where <check> is the first 16 hex digits of the SHA-256
// of <json>. The first line names the store.json text that the journal follows, and the size
// of audit.jsonl, flushed, when the journal began. A line may carry the audit lines of its
// changes: they reach the disk with them, and audit.jsonl gets them at once but is flushed
// only as it grows and before the journal is replaced, so a start-up after a crash appends
// those it lacks. Each audit line has a number, which a journal that carries it on keeps: two
// equal lines of distinct events are told apart by it.
// A journal goes on across the writing of a new store.json: a snapshot line names that text
// and the change lines it holds, so the journal follows the older text and the newer one.
// The lines end at the first zero byte; the file's space after it is kept for later lines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/policy-server/store.hpp"

namespace vantrope::policy {

// The records that are new or changed since an earlier version of the store, and the keys
// of the records removed since.
struct StoreChanges {
  Store put;  // receipts: only those appended after the earlier version's
  struct Keys {
    std::vector<std::string> devices;
    std::vector<std::string> documents;
    std::vector<std::string> leases;
    std::vector<std::string> sessions;
    std::vector<std::string> pending_destroys;
    std::vector<std::string> workspaces;
    std::vector<std::string> members;
    std::vector<std::string> enrollments;
    std::vector<std::string> invitations;
    std::vector<std::string> grants;
    std::vector<std::string> document_workspaces;
    std::vector<std::string> dropped_sessions;
    bool operator==(const Keys&) const = default;
  } dropped;

  bool empty() const;
  bool operator==(const StoreChanges&) const = default;
};

// What turns `before` into `after`; nothing when receipts changed other than by being
// appended, which a journal line cannot say.
std::optional<StoreChanges> store_changes(const Store& before, const Store& after);
// store_changes looking only at the records that `after`'s maps note as possibly changed, for
// an `after` whose maps last forgot their notes when it equalled `before`. The notes are
// forgotten again.
std::optional<StoreChanges> take_store_changes(const Store& before, Store& after);
// Forgets what every map of `store` notes, for a store that equals the one on disk: the next
// take_store_changes looks only at the records changed from then on.
void forget_store_changes(Store& store);
void apply_changes(Store& store, const StoreChanges& changes);

// Whether the changes take a key share or a device secret out of the store. The journal
// still holds the earlier line with it, so such a change must be written as a checkpoint.
bool removes_secrets(const Store& before, const StoreChanges& changes);

// The first line of a journal that follows the store.json text `store_text`, begun when
// audit.jsonl held `audit_size` bytes on disk.
std::string journal_header(std::string_view store_text,
                           std::optional<std::uint64_t> audit_size = std::nullopt);
// journal_header for the store.json text whose SHA-256 (lower-case hex) is `store_sha256`.
std::string journal_header_for(std::string_view store_sha256,
                               std::optional<std::uint64_t> audit_size = std::nullopt);
// The line that names a store.json text written while the journal went on, which holds the
// changes of the journal's first `lines` change lines (and perhaps some later ones). A
// start-up that finds that text applies the journal's change lines from there on.
std::string journal_snapshot_line(std::string_view store_sha256, std::uint64_t lines);
// The line that holds `changes`, and the audit lines `audit` (each ending in "\n") with
// their numbers, one for each line, or none.
std::string journal_line(const StoreChanges& changes, std::string_view audit = {},
                         std::span<const std::uint64_t> numbers = {});

struct JournalReplay {
  enum class Outcome {
    Applied,  // every complete line applied (possibly none)
    Stale,    // the journal follows another store.json text: nothing applied
    Damaged,  // a line before the last could not be read: the lines before it applied
  };
  Outcome outcome = Outcome::Applied;
  std::size_t lines = 0;  // change lines applied
  // The audit lines that the applied lines carry, in order, and the size of audit.jsonl on
  // disk when the journal began: the lines are in the file, if anywhere, after that.
  std::string audit;
  std::uint64_t audit_size = 0;
  // The number of each line of `audit`, in order; none for a line of a journal written before
  // lines were numbered.
  std::vector<std::optional<std::uint64_t>> audit_numbers;
  // One past the highest number that a complete line of the journal gives, applied or not.
  std::uint64_t numbers_end = 0;
};

// Applies `journal_text` to `store`, which was read from `store_text`. A last line that a
// crash cut short is dropped without counting as damage: its write was never acknowledged.
JournalReplay replay_journal(Store& store, std::string_view store_text,
                             std::string_view journal_text);

}  // namespace vantrope::policy
