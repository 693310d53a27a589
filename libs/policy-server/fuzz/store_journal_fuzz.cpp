// Feeds arbitrary bytes to the two readers of start-up: store.json and the journal beside it.
// An input is a store.json text, the bytes 01 02 (which a store.json text cannot hold), then a
// journal text; without them the whole input is the store.json text and the journal is empty.
// Neither reader may crash, hang or run out of memory, and what they read must survive being
// written back: a store read is written as store.json or as a journal line without loss, and a
// replay applies no more lines than the journal holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantrope/policy-server/store.hpp"
#include "vantrope/policy-server/store_journal.hpp"

namespace {

using vantrope::policy::JournalReplay;
using vantrope::policy::Store;

constexpr std::string_view kSplit("\x01\x02", 2);

void check(bool holds) {
  if (!holds) std::abort();
}

// The store written back as store.json reads as the same store.
void check_store_text(const Store& store) {
  auto back = vantrope::policy::read_store(vantrope::policy::store_to_pretty_json(store));
  check(back.ok() && *back == store);
}

// A journal holding the changes from `before` to `after` replays `before` into `after`.
void check_journal_line(const Store& before, const Store& after, std::string_view store_text) {
  const auto changes = vantrope::policy::store_changes(before, after);
  check(changes.has_value());
  const std::string journal =
      vantrope::policy::journal_header(store_text) + vantrope::policy::journal_line(*changes);
  Store replayed = before;
  const JournalReplay replay = vantrope::policy::replay_journal(replayed, store_text, journal);
  check(replay.outcome == JournalReplay::Outcome::Applied && replay.lines == 1);
  check(replayed == after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find(kSplit);
  const std::string_view store_text = input.substr(0, split);
  const std::string_view journal_text =
      split == std::string_view::npos ? std::string_view() : input.substr(split + kSplit.size());

  auto read = vantrope::policy::read_store(store_text);
  if (!read.ok()) return 0;
  const Store store = std::move(read).value();
  check_store_text(store);
  check_journal_line(Store{}, store, store_text);

  Store replayed = store;
  const JournalReplay replay = vantrope::policy::replay_journal(replayed, store_text, journal_text);
  // The header is a complete line too; what follows the first zero byte is free space.
  const std::string_view used = journal_text.substr(0, journal_text.find('\0'));
  const auto complete = static_cast<std::size_t>(std::count(used.begin(), used.end(), '\n'));
  check(replay.lines + 1 <= std::max<std::size_t>(complete, 1));
  if (replay.outcome == JournalReplay::Outcome::Stale)
    check(replay.lines == 0 && replayed == store);
  if (replay.lines == 0) check(replayed == store);
  if (replay.lines > 0) {
    check_store_text(replayed);
    check_journal_line(store, replayed, store_text);
  }
  return 0;
}
