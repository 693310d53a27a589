#include "vantrope/policy-server/store_journal.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "vantrope/seal-core/crypto.hpp"

namespace vantrope::policy {
namespace {

using json::FieldSpec;
using json::Presence;

constexpr std::size_t kCheckLength = 16;
constexpr std::uint64_t kJournalVersion = 1;

constexpr FieldSpec kHeaderFields[] = {
    {"journal"}, {"store_sha256"}, {"audit_size", Presence::Default}};
constexpr json::RecordShape kHeaderShape{"journal header", kHeaderFields};

constexpr FieldSpec kSnapshotFields[] = {{"snapshot"}, {"lines"}};
constexpr json::RecordShape kSnapshotShape{"journal snapshot", kSnapshotFields};

constexpr FieldSpec kLineFields[] = {{"put"},
                                     {"drop", Presence::Default},
                                     {"audit", Presence::Default},
                                     {"audit_numbers", Presence::Default}};
constexpr json::RecordShape kLineShape{"journal line", kLineFields};

// A map of the store, with the list of its dropped keys in a journal line.
template <class T>
struct MapField {
  std::string_view name;
  RecordMap<T> Store::*records;
  std::vector<std::string> StoreChanges::Keys::*dropped;
};

using Keys = StoreChanges::Keys;
constexpr std::tuple kMaps{
    MapField<DeviceRec>{"devices", &Store::devices, &Keys::devices},
    MapField<DocRec>{"documents", &Store::documents, &Keys::documents},
    MapField<LeaseRec>{"leases", &Store::leases, &Keys::leases},
    MapField<SessionRec>{"sessions", &Store::sessions, &Keys::sessions},
    MapField<PendingDestroy>{"pending_destroys", &Store::pending_destroys, &Keys::pending_destroys},
    MapField<WorkspaceRec>{"workspaces", &Store::workspaces, &Keys::workspaces},
    MapField<MemberRec>{"members", &Store::members, &Keys::members},
    MapField<EnrollmentRec>{"enrollments", &Store::enrollments, &Keys::enrollments},
    MapField<InvitationRec>{"invitations", &Store::invitations, &Keys::invitations},
    MapField<GrantRec>{"grants", &Store::grants, &Keys::grants},
    MapField<DocWorkspaceRec>{"document_workspaces", &Store::document_workspaces,
                              &Keys::document_workspaces},
    MapField<DroppedSessionRec>{"dropped_sessions", &Store::dropped_sessions,
                                &Keys::dropped_sessions},
};
constexpr std::size_t kMapCount = std::tuple_size_v<decltype(kMaps)>;

// Calls `visit` with every map's MapField, in the order above.
template <class Visit>
void each_map(Visit visit) {
  std::apply([&visit](const auto&... field) { (visit(field), ...); }, kMaps);
}

// The drop lists, one optional member for each map, named and ordered as kMaps.
constexpr std::array<FieldSpec, kMapCount> kDropFields = [] {
  std::array<FieldSpec, kMapCount> fields{};
  std::size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        ((fields[i++] = {field.name, Presence::Default}), ...);
      },
      kMaps);
  return fields;
}();
constexpr json::RecordShape kDropShape{"journal drop", kDropFields};

// Both maps are ordered by key: one walk finds what is new, changed or gone. `put` shares
// the records of `after`; `keep`, the changing form of `after`, shares again the records of
// `before` that it copied and left as they were.
template <class T>
void map_changes(const RecordMap<T>& before, const RecordMap<T>& after, RecordMap<T>& put,
                 std::vector<std::string>& dropped, RecordMap<T>* keep = nullptr) {
  auto old = before.begin();
  for (auto is = after.begin(); is != after.end(); ++is) {
    const std::string& key = is->first;
    while (old != before.end() && old->first < key) dropped.push_back((old++)->first);
    if (old != before.end() && old->first == key) {
      if (RecordMap<T>::same_record(old, is)) {
      } else if (old->second == is->second) {
        if (keep) keep->reshare(old);
      } else {
        put.share_last(is);
      }
      ++old;
    } else {
      put.share_last(is);
    }
  }
  for (; old != before.end(); ++old) dropped.push_back(old->first);
}

// Only the keys that `after` notes, unless it notes the whole map. A noted record that was
// copied and left as it was shares `before`'s again.
template <class T>
void noted_changes(const RecordMap<T>& before, RecordMap<T>& after, RecordMap<T>& put,
                   std::vector<std::string>& dropped) {
  const RecordMap<T>& now = after;
  if (now.changed_all()) {
    map_changes(before, now, put, dropped, &after);
  } else {
    for (const std::string& key : now.changed_keys()) {
      const auto is = now.find(key);
      const auto was = before.find(key);
      if (is == now.end()) {
        if (was != before.end()) dropped.push_back(key);
      } else if (was == before.end()) {
        put.share_last(is);
      } else if (RecordMap<T>::same_record(was, is)) {
      } else if (was->second == is->second) {
        after.reshare(was);
      } else {
        put.share_last(is);
      }
    }
  }
  after.forget_changes();
}
// Receipts are only ever appended: the new ones go into `changes`. False when the earlier
// ones changed.
bool appended_receipts(const Store& before, const Store& after, StoreChanges& changes) {
  if (after.receipts.size() < before.receipts.size() ||
      !std::equal(before.receipts.begin(), before.receipts.end(), after.receipts.begin()))
    return false;
  changes.put.receipts.assign(
      after.receipts.begin() + static_cast<std::ptrdiff_t>(before.receipts.size()),
      after.receipts.end());
  return true;
}

template <class T>
void apply_map(RecordMap<T>& map, const RecordMap<T>& put, const std::vector<std::string>& drop) {
  for (const auto& key : drop) map.erase(key);
  for (auto at = put.begin(); at != put.end(); ++at) map.share(at);
}

std::string framed(const std::string& text) {
  std::string line = core::sha256_hex(std::string_view(text)).substr(0, kCheckLength);
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

// The JSON of one complete line (without its "\n"), when its check holds.
std::optional<std::string_view> unframed(std::string_view line) {
  if (line.size() < kCheckLength + 1 || line[kCheckLength] != ' ') return std::nullopt;
  const std::string_view text = line.substr(kCheckLength + 1);
  if (core::sha256_hex(text).compare(0, kCheckLength, line.substr(0, kCheckLength)) != 0)
    return std::nullopt;
  return text;
}

// A line's changes, and the audit lines it carries with their numbers, if it gives them.
struct JournalLine {
  StoreChanges changes;
  std::string audit;
  std::vector<std::uint64_t> numbers;
};

std::size_t line_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::optional<JournalLine> read_line(std::string_view text) {
  auto root = json::parse_strict(text);
  if (!root.ok()) return std::nullopt;
  auto fields = json::read_record(*root, kLineShape);
  if (!fields.ok()) return std::nullopt;
  auto put = read_store_value(*(*fields)[0]);
  if (!put.ok()) return std::nullopt;
  StoreChanges changes;
  changes.put = std::move(put).value();
  if (const json::Node* drop = (*fields)[1]) {
    auto lists = json::read_record(*drop, kDropShape);
    if (!lists.ok()) return std::nullopt;
    bool read = true;
    std::size_t i = 0;
    each_map([&](const auto& field) {
      const json::Node* list = (*lists)[i++];
      if (list == nullptr || !read) return;
      auto keys = as_text_list(*list, field.name);
      read = keys.ok();
      if (read) changes.dropped.*field.dropped = std::move(keys).value();
    });
    if (!read) return std::nullopt;
  }
  JournalLine line{std::move(changes), {}, {}};
  if (const json::Node* audit = (*fields)[2]) {
    auto lines = json::as_text(*audit, "audit");
    if (!lines.ok()) return std::nullopt;
    line.audit = std::move(lines).value();
  }
  if (const json::Node* numbers = (*fields)[3]) {
    auto list = json::as_array(*numbers, "audit_numbers");
    if (!list.ok()) return std::nullopt;
    for (const json::Node& item : (*list)->items) {
      auto number = json::as_u64(item, "audit_numbers");
      if (!number.ok()) return std::nullopt;
      line.numbers.push_back(*number);
    }
    // One number for each audit line, or the line means nothing.
    if (line.numbers.size() != line_count(line.audit)) return std::nullopt;
  }
  return line;
}

// What a journal's first line names: the store.json text it follows, and the size of
// audit.jsonl on disk when it began (0 when it names none).
struct Header {
  std::string store_sha256;
  std::uint64_t audit_size = 0;
};

std::optional<Header> read_header(std::string_view header_text) {
  auto root = json::parse_strict(header_text);
  if (!root.ok()) return std::nullopt;
  auto fields = json::read_record(*root, kHeaderShape);
  if (!fields.ok()) return std::nullopt;
  auto version = json::as_u64(*(*fields)[0], "journal");
  auto digest = json::as_text(*(*fields)[1], "store_sha256");
  if (!version.ok() || *version != kJournalVersion || !digest.ok()) return std::nullopt;
  Header header{std::move(digest).value(), 0};
  if ((*fields)[2] == nullptr) return header;
  auto audit_size = json::as_u64(*(*fields)[2], "audit_size");
  if (!audit_size.ok()) return std::nullopt;
  header.audit_size = *audit_size;
  return header;
}

// A line that names a store.json text written while the journal went on: that text holds
// the changes of the journal's first `lines` change lines, and perhaps some later ones.
struct Snapshot {
  std::string store_sha256;
  std::uint64_t lines = 0;
};

std::optional<Snapshot> read_snapshot(std::string_view text) {
  auto root = json::parse_strict(text);
  if (!root.ok()) return std::nullopt;
  auto fields = json::read_record(*root, kSnapshotShape);
  if (!fields.ok()) return std::nullopt;
  auto digest = json::as_text(*(*fields)[0], "snapshot");
  auto lines = json::as_u64(*(*fields)[1], "lines");
  if (!digest.ok() || !lines.ok()) return std::nullopt;
  return Snapshot{std::move(digest).value(), *lines};
}

// The changes of every map, found by `diff`, and the receipts appended.
template <class After, class Diff>
std::optional<StoreChanges> collect_changes(const Store& before, After& after, Diff diff) {
  StoreChanges c;
  each_map([&](const auto& field) {
    diff(before.*field.records, after.*field.records, c.put.*field.records,
         c.dropped.*field.dropped);
  });
  if (!appended_receipts(before, after, c)) return std::nullopt;
  return c;
}

}  // namespace

bool StoreChanges::empty() const { return put == Store{} && dropped == Keys{}; }

std::optional<StoreChanges> store_changes(const Store& before, const Store& after) {
  return collect_changes(before, after,
                         [](const auto& was, const auto& is, auto& put, auto& dropped) {
                           map_changes(was, is, put, dropped);
                         });
}

std::optional<StoreChanges> take_store_changes(const Store& before, Store& after) {
  return collect_changes(before, after, [](const auto& was, auto& is, auto& put, auto& dropped) {
    noted_changes(was, is, put, dropped);
  });
}

void forget_store_changes(Store& store) {
  each_map([&store](const auto& field) { (store.*field.records).forget_changes(); });
}

void apply_changes(Store& store, const StoreChanges& changes) {
  each_map([&](const auto& field) {
    apply_map(store.*field.records, changes.put.*field.records, changes.dropped.*field.dropped);
  });
  store.receipts.insert(store.receipts.end(), changes.put.receipts.begin(),
                        changes.put.receipts.end());
}

bool removes_secrets(const Store& before, const StoreChanges& changes) {
  if (!changes.dropped.devices.empty() || !changes.dropped.documents.empty()) return true;
  for (const auto& [id, doc] : changes.put.documents) {
    const auto old = before.documents.find(id);
    if (old != before.documents.end() && old->second.k_policy_b64 &&
        old->second.k_policy_b64 != doc.k_policy_b64)
      return true;
  }
  for (const auto& [id, device] : changes.put.devices) {
    const auto old = before.devices.find(id);
    if (old != before.devices.end() && old->second.device_secret != device.device_secret)
      return true;
  }
  return false;
}

std::string journal_header(std::string_view store_text, std::optional<std::uint64_t> audit_size) {
  return journal_header_for(core::sha256_hex(store_text), audit_size);
}

std::string journal_header_for(std::string_view store_sha256,
                               std::optional<std::uint64_t> audit_size) {
  OrderedJson header = OrderedJson::object();
  header["journal"] = kJournalVersion;
  header["store_sha256"] = std::string(store_sha256);
  if (audit_size) header["audit_size"] = *audit_size;
  return framed(to_compact(header));
}

std::string journal_snapshot_line(std::string_view store_sha256, std::uint64_t lines) {
  OrderedJson line = OrderedJson::object();
  line["snapshot"] = std::string(store_sha256);
  line["lines"] = lines;
  return framed(to_compact(line));
}

std::string journal_line(const StoreChanges& changes, std::string_view audit,
                         std::span<const std::uint64_t> numbers) {
  OrderedJson line = OrderedJson::object();
  line["put"] = store_to_json(changes.put);
  OrderedJson drop = OrderedJson::object();
  each_map([&](const auto& field) {
    const std::vector<std::string>& keys = changes.dropped.*field.dropped;
    if (!keys.empty()) drop[std::string(field.name)] = keys;
  });
  if (!drop.empty()) line["drop"] = std::move(drop);
  if (!audit.empty()) line["audit"] = std::string(audit);
  if (!numbers.empty())
    line["audit_numbers"] = std::vector<std::uint64_t>(numbers.begin(), numbers.end());
  return framed(to_compact(line));
}

JournalReplay replay_journal(Store& store, std::string_view store_text,
                             std::string_view journal_text) {
  JournalReplay replay;
  // The lines end at the first zero byte: the space after it is kept for later lines.
  journal_text = journal_text.substr(0, journal_text.find('\0'));
  if (journal_text.empty()) return replay;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < journal_text.size();) {
    const std::size_t end = journal_text.find('\n', start);
    if (end == std::string_view::npos) break;  // a last line cut short: never acknowledged
    lines.push_back(journal_text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty()) {
    replay.outcome = JournalReplay::Outcome::Stale;
    return replay;
  }
  const auto header_text = unframed(lines.front());
  const auto header = header_text ? read_header(*header_text) : std::nullopt;
  if (!header) {
    // A header that a crash cut short is the whole of a journal that held nothing yet.
    const bool damaged = header_text.has_value() ? false : lines.size() > 1;
    replay.outcome = damaged ? JournalReplay::Outcome::Damaged : JournalReplay::Outcome::Stale;
    return replay;
  }

  // Every line first: a snapshot line further on may name the store.json text.
  std::vector<JournalLine> changes;
  std::vector<Snapshot> snapshots;
  bool damaged = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto text = unframed(lines[i]);
    if (text) {
      if (auto line = read_line(*text)) {
        for (const std::uint64_t number : line->numbers)
          replay.numbers_end = std::max(replay.numbers_end, number + 1);
        changes.push_back(std::move(*line));
        continue;
      }
      if (auto snapshot = read_snapshot(*text)) {
        snapshots.push_back(std::move(*snapshot));
        continue;
      }
    }
    // Only the last append can be half on disk after a crash; anything earlier is damage.
    damaged = i + 1 < lines.size();
    break;
  }

  const std::string store_sha256 = core::sha256_hex(store_text);
  std::optional<std::uint64_t> skip;
  if (header->store_sha256 == store_sha256) skip = 0;
  for (const Snapshot& snapshot : snapshots)
    if (!skip && snapshot.store_sha256 == store_sha256) skip = snapshot.lines;
  if (!skip) {
    replay.outcome = damaged ? JournalReplay::Outcome::Damaged : JournalReplay::Outcome::Stale;
    return replay;
  }
  replay.audit_size = header->audit_size;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The audit lines of every change line count, also of those the snapshot holds: the log
    // may still lack them.
    replay.audit += changes[i].audit;
    const std::size_t count = line_count(changes[i].audit);
    for (std::size_t n = 0; n < count; ++n)
      replay.audit_numbers.push_back(changes[i].numbers.empty() ? std::optional<std::uint64_t>()
                                                                : changes[i].numbers[n]);
    if (i < *skip) continue;
    apply_changes(store, changes[i].changes);
    ++replay.lines;
  }
  if (damaged) replay.outcome = JournalReplay::Outcome::Damaged;
  return replay;
}

}  // namespace vantrope::policy
