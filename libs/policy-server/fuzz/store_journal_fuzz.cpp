// Feeds arbitrary bytes to the two readers of start-up: store.json and the journal beside it.
// An input is a store.json text, two bytes that a store.json text cannot hold, and a journal:
//   01 02  the journal text as it is;
//   01 03  the journal's lines without their checks: the target adds the header that follows the
//          store.json text and frames each line, so that mutations reach the line reader.
// Without either the whole input is the store.json text and the journal is empty.
// Neither reader may crash, hang or run out of memory, and what they read must survive being
// written back: a store read is written as store.json or as a journal line without loss, and a
// replay applies no more lines than the journal holds. The store.json reader, which makes each
// record as it reads, must read every text as the journal's reader of a whole tree does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vantrope/policy-server/store.hpp"
#include "vantrope/policy-server/store_journal.hpp"
#include "vantrope/seal-core/crypto.hpp"

namespace {

using vantrope::policy::JournalReplay;
using vantrope::policy::Store;

constexpr char kJournalStart = '\x01';
constexpr char kAsItIs = '\x02';
constexpr char kFramed = '\x03';

// The header that follows `store_text`, then every line of `lines` with its check; a last
// part without a line break stays as it is, as a crash would leave it.
std::string framed_journal(std::string_view store_text, std::string_view lines) {
  std::string journal = vantrope::policy::journal_header(store_text);
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) {
      journal += lines.substr(start);
      break;
    }
    const std::string_view text = lines.substr(start, end - start);
    journal += vantrope::core::sha256_hex(text).substr(0, 16);
    journal += ' ';
    journal += text;
    journal += '\n';
    start = end + 1;
  }
  return journal;
}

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
  const std::size_t split = input.find(kJournalStart);
  const std::string_view store_text = input.substr(0, split);
  std::string journal_text;
  char mode = 0;
  if (split != std::string_view::npos && split + 1 < input.size()) {
    mode = input[split + 1];
    const std::string_view rest = input.substr(split + 2);
    if (mode == kAsItIs) journal_text = rest;
    if (mode == kFramed) journal_text = framed_journal(store_text, rest);
  }

  auto read = vantrope::policy::read_store(store_text);
  auto tree = vantrope::json::parse_strict(store_text);
  auto whole = tree.ok() ? vantrope::policy::read_store_value(*tree)
                         : vantrope::json::ReadResult<Store>(vantrope::err(tree.error()));
  check(read.ok() == whole.ok());
  if (!read.ok()) return 0;
  check(*read == *whole);
  const Store store = std::move(read).value();
  check_store_text(store);
  check_journal_line(Store{}, store, store_text);

  Store replayed = store;
  const JournalReplay replay = vantrope::policy::replay_journal(replayed, store_text, journal_text);
  // The header is a complete line too; what follows the first zero byte is free space.
  const std::string_view used = std::string_view(journal_text).substr(0, journal_text.find('\0'));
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
