/*
 * Exercises the file helpers against a real folder: replacing a file atomically, staging content
 * and committing it later, locks, append logs and whole-file reads. A staged write goes through a
 * temporary file beside its target, which ends by being committed, discarded or abandoned, so the
 * tests count the folder's entries to see that none is left behind. Failures are produced by a
 * hook that the write code calls before its steps and that makes a step fail by returning true.
 * That hook is state shared beyond one test, and several hooks refer to local variables, so it has
 * to be cleared before those are gone or the next test starts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vantrope/support/files.hpp"
#include "vantrope/support/utf8.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope {
namespace {

namespace fs = std::filesystem;
using testing::WriteStep;

class AtomicWrite : public ::testing::Test {
 protected:
  // A failed ASSERT_ returns from the test body before the body's own reset is reached. Clearing
  // the hook here keeps it from failing the writes of the next test.
  void TearDown() override { testing::set_write_fault(nullptr); }
  // Counts what stands directly in the folder, links and subfolders included, by walking to the
  // default-constructed end iterator. A temporary file left behind shows as one more than the test
  // expects.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_.path()), {}));
  }
  // GoogleTest builds a new fixture for each test, so the exact counts expected of entries() do
  // not depend on files that other tests wrote.
  testing::TempDir dir_{"vx-files"};
};

TEST_F(AtomicWrite, ReplacesTheWholeFileWithPrivateMode) {
  const fs::path file = dir_ / "store.json";
  // The first text is the longer one on purpose: overwriting in place without cutting the file
  // would leave "secondversion, longer".
  ASSERT_TRUE(write_file_atomic(file, "first version, longer").ok());
  ASSERT_TRUE(write_file_atomic(file, "second").ok());
  EXPECT_EQ(*read_file(file), "second");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; what remains must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, AFailureAtAnyStepKeepsTheOldContentAndLeavesNoTemporaryFile) {
  const fs::path file = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomic(file, "kept").ok());
  // FolderFlush is not in this list because it comes after the rename, when the new content is
  // already in place and "kept" could no longer be expected.
  for (WriteStep step : {WriteStep::Open, WriteStep::Write, WriteStep::Flush, WriteStep::Rename}) {
    // The hook stays set while the file is read back and is replaced in the next round; the last
    // one is cleared by TearDown.
    testing::set_write_fault([step](WriteStep s, const fs::path&) { return s == step; });
    auto r = write_file_atomic(file, "lost");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(*read_file(file), "kept");
    EXPECT_EQ(entries(), 1u);
  }
}

TEST_F(AtomicWrite, StagedVersionsLandInTheOrderTheyAreCommitted) {
  const fs::path file = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomic(file, "v0").ok());
  // Two versions of one target are staged at the same time, so each needs a temporary file of its
  // own; sharing one would make "v1" and "v2" overwrite each other.
  auto first = stage_file(file, "v1");
  auto second = stage_file(file, "v2");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // Staging alone changes nothing a reader sees.
  EXPECT_EQ(*read_file(file), "v0");
  ASSERT_TRUE(commit_staged(*first).ok());
  EXPECT_EQ(*read_file(file), "v1");
  ASSERT_TRUE(commit_staged(*second).ok());
  EXPECT_EQ(*read_file(file), "v2");
  auto dropped = stage_file(file, "v3");
  ASSERT_TRUE(dropped.ok());
  // Discarding must leave the target alone and remove the temporary file: the content stays "v2"
  // and the count returns to one.
  discard_staged(*dropped);
  EXPECT_EQ(*read_file(file), "v2");
  EXPECT_EQ(entries(), 1u);
}

// More pieces than one system call takes, empty ones among them, and one of several megabytes.
TEST_F(AtomicWrite, StagedPiecesLandJoinedInTheirOrder) {
  const fs::path file = dir_ / "archive.bin";
  std::vector<std::string> texts;
  // Every seventh piece is empty, from 0 to 147, which makes 22 of the 150. Piece 75 is not among
  // them and is replaced below by 5 MiB.
  for (int i = 0; i < 150; ++i)
    texts.push_back(i % 7 == 0 ? "" : "piece " + std::to_string(i) + ";");
  texts[75] = std::string(std::size_t{5} << 20, 'x');
  // The views point into the strings of texts, so they are made only after texts[75] has its final
  // content. Changing texts from here on would leave them dangling.
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string joined;
  for (const std::string& t : texts) joined += t;
  auto staged = stage_file(file, pieces);
  ASSERT_TRUE(staged.ok()) << staged.error();
  ASSERT_TRUE(commit_staged(*staged).ok());
  EXPECT_EQ(*read_file(file), joined);
  // No pieces at all is a valid, empty content. The result is a temporary that dies at the end of
  // the statement without a commit, so its temporary file must be gone when the entries are
  // counted.
  ASSERT_TRUE(stage_file(file, std::span<const std::string_view>()).ok());
  EXPECT_EQ(entries(), 1u);
}

// Content written as it is made, out of order; a failure of the writer removes the file.
TEST_F(AtomicWrite, StagedContentWrittenAtOffsets) {
  const fs::path file = dir_ / "archive.bin";
  // The tail goes in first: "world" takes bytes 6 to 10 and "!" byte 11, and the gap before them
  // is then filled by the six bytes of "hello ". The pieces of one call follow each other from the
  // offset given.
  auto staged = stage_file_written(file, [](StagingFile& f) -> Result<void> {
    const std::string_view tail[] = {"world", "!"};
    VX_TRY(f.write_at(6, tail));
    const std::string_view head[] = {"hello "};
    return f.write_at(0, head);
  });
  ASSERT_TRUE(staged.ok()) << staged.error();
  ASSERT_TRUE(commit_staged(*staged).ok());
  EXPECT_EQ(*read_file(file), "hello world!");

  // Some bytes are already in the temporary file when this writer gives up, so the helper has to
  // remove a file that is partly written, not just an empty one.
  auto failed = stage_file_written(file, [](StagingFile& f) -> Result<void> {
    const std::string_view some[] = {"lost"};
    VX_TRY(f.write_at(0, some));
    return err(std::string("the producer gave up"));
  });
  ASSERT_FALSE(failed.ok());
  // The writer's own error reaches the caller unchanged, with nothing put before or after it.
  EXPECT_EQ(failed.error(), "the producer gave up");
  EXPECT_EQ(*read_file(file), "hello world!");
  EXPECT_EQ(entries(), 1u);

  // A producer that throws is a failed write, not an exception for the caller.
  auto thrown = stage_file_written(file, [](StagingFile& f) -> Result<void> {
    const std::string_view some[] = {"lost"};
    VX_TRY(f.write_at(0, some));
    throw std::bad_alloc();
  });
  ASSERT_FALSE(thrown.ok());
  // Only a part of the message is compared, so that the wording around the exception's text may
  // change.
  EXPECT_NE(thrown.error().find("std::bad_alloc"), std::string::npos) << thrown.error();
  EXPECT_EQ(*read_file(file), "hello world!");
  EXPECT_EQ(entries(), 1u);
}

// A staged file put in place as a new one never replaces a file: not one there before, not a
// dangling link, not one made while the names are tried.
TEST_F(AtomicWrite, AStagedNewFileTakesTheFirstFreeNameAndReplacesNone) {
  // Gives the candidate for each attempt, package-0, package-1 and so on. The commit below calls
  // it with rising numbers until a name is free or the allowed count is used up.
  const auto name = [this](std::size_t i) { return dir_ / ("package-" + std::to_string(i)); };
  ASSERT_TRUE(write_file_atomic(name(0), "earlier").ok());
  // The link's target does not exist, so a check that follows links would take this name for free.
  // The link itself must still count as taken and survive.
  ASSERT_EQ(::symlink("missing", name(1).c_str()), 0);
  // This hook lets every step go on; it serves to act at the moment just before the file is put in
  // place. It holds references to locals, hence the reset right after the commit.
  testing::set_write_fault([&](WriteStep step, const fs::path& p) {
    // The name looked free, and another writer takes it just before this one does.
    if (step == WriteStep::Rename && p == name(2)) std::ofstream(p) << "other";
    return false;
  });
  auto staged = stage_file(name(0), "new");
  ASSERT_TRUE(staged.ok());
  // Of the five names, 0 is a file, 1 a link and 2 is taken at the last moment, so 3 is the first
  // that works and 4 is never needed.
  auto placed = commit_staged_as_new(*staged, name, 5);
  testing::set_write_fault(nullptr);
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(*placed, name(3));
  EXPECT_EQ(*read_file(name(3)), "new");
  EXPECT_EQ(*read_file(name(0)), "earlier");
  EXPECT_EQ(*read_file(name(2)), "other");
  EXPECT_EQ(fs::read_symlink(name(1)), "missing");
  // The four are package-0 to package-3; a fifth would be the temporary file of the staged
  // content.
  EXPECT_EQ(entries(), 4u);

  // One way for the commit to fail: how many names it may try, the hook to set, and how the error
  // must begin. An empty hook means that no step is made to fail.
  struct Case {
    const char* name;
    std::size_t names;
    std::function<bool(WriteStep, const fs::path&)> fault;
    std::string error;
  };
  // Names 0 to 3 are occupied by now. Four attempts therefore find nothing free, while five reach
  // name(4), the one place where the other two cases make a step fail.
  const std::vector<Case> cases = {
      {"every name taken", 4, nullptr, "no free name for " + name(0).string()},
      {"placing refused", 5,
       [&](WriteStep step, const fs::path& p) { return step == WriteStep::Rename && p == name(4); },
       "cannot put in place " + name(4).string()},
      {"folder not flushed", 5,
       [&](WriteStep step, const fs::path& p) {
         return step == WriteStep::FolderFlush && p == name(4);
       },
       "cannot flush folder " + dir_.path().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::set_write_fault(c.fault);
    // The hook is already set here, but it answers only to steps on name(4), so the staging itself
    // goes through.
    auto again = stage_file(name(0), "more");
    ASSERT_TRUE(again.ok());
    auto refused = commit_staged_as_new(*again, name, c.names);
    testing::set_write_fault(nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with(c.error)) << refused.error();
    // This holds for the folder flush too, which fails after the file was placed at name(4): the
    // placed file is taken away again, so a refused commit leaves no new entry of either kind.
    EXPECT_EQ(entries(), 4u);
    EXPECT_EQ(*read_file(name(0)), "earlier");
  }
}

TEST_F(AtomicWrite, AStagedFileThatIsAbandonedRemovesItsTemporaryFile) {
  const fs::path file = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomic(file, "v0").ok());
  {
    // The result owns the temporary file. Leaving this block without a commit or a discard
    // destroys it, and that alone must remove the file.
    auto abandoned = stage_file(file, "v1");
    ASSERT_TRUE(abandoned.ok());
    EXPECT_TRUE(fs::exists(abandoned->temp()));
    EXPECT_EQ(entries(), 2u);
  }
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(*read_file(file), "v0");
}

// Every name the file system takes can be written: the temporary file beside it is cut to a
// legal name (whole characters kept) in the same folder, and the write lands under the full name.
TEST_F(AtomicWrite, NamesUpToTheLongestLegalOneAreStagedBesideThemselves) {
  std::string korean;
  // Gives 225 bytes of 75 characters, so that the cut to a byte length can fall inside a
  // character.
  for (int i = 0; i < 75; ++i) korean += "가";  // three bytes each
  struct Case {
    const char* what;
    std::string name;
  };
  // The suffix of a temporary name takes 17 bytes, which leaves 238 of the 255 allowed. The first
  // Korean name has 20 + 225 + 7 = 252 bytes and keeps 20 + 72 * 3 = 236, since a 73rd character
  // would end at 239. The second has 253 and keeps 79 * 3 = 237.
  const std::vector<Case> cases = {
      {"short", "store.json"},
      {"just room for the suffix", std::string(238, 'a')},
      {"one byte too long for it", std::string(239, 'b')},
      {"the longest", std::string(255, 'c')},
      {"Korean, cut between characters", "OPEN-WITH-VANTROPE__" + korean + ".vxseal"},
      {"Korean, the longest", korean + "가가가가가가가가.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.name.size(), 255u);
    const fs::path file = dir_ / c.name;
    auto staged = stage_file(file, "content");
    ASSERT_TRUE(staged.ok()) << staged.error();
    const fs::path temp = staged->temp();
    const std::string temp_name = temp.filename().string();
    EXPECT_EQ(temp.parent_path(), dir_.path());
    EXPECT_TRUE(fs::is_regular_file(temp));
    EXPECT_LE(temp_name.size(), 255u);
    // A cut in the middle of a three-byte character would leave a name that is not valid UTF-8.
    EXPECT_TRUE(utf8::is_valid(temp_name)) << temp_name;
    EXPECT_TRUE(is_staging_name(temp_name)) << temp_name;
    // As much of the name as fits, so that the file is known by its temporary name.
    const std::size_t kept = temp_name.size() - std::string(".tmp-0123456789ab").size();
    EXPECT_EQ(temp_name.substr(0, kept), c.name.substr(0, kept));
    // At most two bytes are given up to end on a whole character, so 236 is the least that a long
    // name keeps; a shorter name is kept entirely.
    EXPECT_GE(kept, std::min<std::size_t>(c.name.size(), 255 - 17 - 2));
    ASSERT_TRUE(commit_staged(*staged).ok());
    EXPECT_EQ(*read_file(file), "content");
    EXPECT_EQ(entries(), 1u);
    // Removed so that the next round's count of one again means its own file and nothing else.
    fs::remove(file);
  }

  // Each of these misses the form in one way: no suffix, eleven digits, capital letters, an
  // underscore for the hyphen, thirteen digits, nothing at all. Twelve lower-case digits at the
  // very end are wanted, and the part before the suffix may be empty.
  for (const char* name :
       {"store.json", "store.json.tmp-0123456789a", "store.json.tmp-0123456789AB",
        "store.json.tmp_0123456789ab", "store.json.tmp-0123456789abc", ""})
    EXPECT_FALSE(is_staging_name(name)) << name;
  EXPECT_TRUE(is_staging_name("store.json.tmp-0123456789ab"));
  EXPECT_TRUE(is_staging_name(".tmp-fedcba987654"));
}

// The rename has happened, but without the folder's flush a crash may undo it: the write is
// reported as failed.
TEST_F(AtomicWrite, AFolderFlushThatFailsIsReported) {
  const fs::path file = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomic(file, "v0").ok());
  testing::set_write_fault(
      [](WriteStep s, const fs::path&) { return s == WriteStep::FolderFlush; });
  const auto written = write_file_atomic(file, "v1");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("cannot flush folder"), std::string::npos) << written.error();
  // The hook is still set, so making a new log meets the same failing folder flush and must report
  // it as well.
  EXPECT_FALSE(AppendFile::create(dir_ / "store.journal", "header\n").ok());
  // The two entries are store.json and store.journal under their final names: the failure is
  // reported, but the rename is not undone.
  EXPECT_EQ(entries(), 2u) << "no temporary file stays behind";
}

TEST_F(AtomicWrite, AFileLockIsHeldByOneHolderAtATime) {
  const fs::path file = dir_ / "server.lock";
  {
    auto first = FileLock::acquire(file);
    ASSERT_TRUE(first.ok()) << first.error().message;
    // The same thread of the same process asks again and is refused, so the lock belongs to the
    // object that holds it and not to the process. A lock that one process may take twice would
    // not pass.
    auto second = FileLock::acquire(file);
    ASSERT_FALSE(second.ok());
    // Held tells a caller that somebody else has the lock, as opposed to Cannot, which below
    // stands for a lock file that could not be made.
    EXPECT_EQ(second.error().failure, FileLock::Failure::Held);
    // Moving the lock keeps it held.
    FileLock moved = std::move(first).value();
    // The moved-from object still exists here and must not have released the lock; moved gives it
    // up at the end of the block.
    EXPECT_FALSE(FileLock::acquire(file).ok());
  }
  EXPECT_TRUE(FileLock::acquire(file).ok()) << "released with its holder";
  const auto missing = FileLock::acquire(dir_ / "missing" / "server.lock");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().failure, FileLock::Failure::Cannot);
}

// The records of a log, up to its first zero byte.
std::string records_of(const fs::path& file) {
  // A log is longer on disk than its records, with zero bytes behind them. Without a zero byte
  // find gives npos and the whole text is returned. This works only for records that hold no zero
  // byte themselves.
  const std::string text = *read_file(file);
  return text.substr(0, text.find('\0'));
}

TEST_F(AtomicWrite, AppendsKeepTheFileSizeUntilTheFreeSpaceRunsOut) {
  const fs::path file = dir_ / "store.journal";
  auto log = AppendFile::create(file, "header\n");
  ASSERT_TRUE(log.ok()) << log.error();
  // The space is there from the start, when only the seven bytes of the header are in use.
  EXPECT_EQ(fs::file_size(file), AppendFile::kReserve);
  const std::string record(1000, 'r');
  std::string expected = "header\n";
  // Past the first reserve, so that the file grows once in between.
  while (expected.size() < AppendFile::kReserve + 2 * record.size()) {
    ASSERT_TRUE(log->append(record).ok());
    expected += record;
  }
  // The log's own size counts the header and the records; the size on disk counts the reserved
  // space too, and grows by one whole reserve when the records outgrow it.
  EXPECT_EQ(log->size(), expected.size());
  EXPECT_EQ(fs::file_size(file), 2 * AppendFile::kReserve);
  EXPECT_EQ(records_of(file), expected);
}

TEST_F(AtomicWrite, AFailedAppendLeavesTheRecordsBeforeIt) {
  const fs::path file = dir_ / "store.journal";
  auto log = AppendFile::create(file, "header\n");
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(log->append("kept\n").ok());
  // A failed flush comes after the record was written, so there the bytes have to be cleared
  // again, not merely left unwritten.
  for (WriteStep step : {WriteStep::Write, WriteStep::Flush}) {
    testing::set_write_fault([step](WriteStep s, const fs::path&) { return s == step; });
    EXPECT_FALSE(log->append("lost\n").ok());
    testing::set_write_fault(nullptr);
    // "header\n" is 7 bytes and "kept\n" 5. The size must not count the failed record, since the
    // next append goes to this place.
    EXPECT_EQ(log->size(), 12u);
    EXPECT_EQ(records_of(file), "header\nkept\n") << "a record that failed is cleared again";
  }
  ASSERT_TRUE(log->append("next\n").ok());
  EXPECT_EQ(records_of(file), "header\nkept\nnext\n");
}

TEST_F(AtomicWrite, ADurableAppendThatFailsLeavesNoPartOfItsBytes) {
  const fs::path file = dir_ / "audit.jsonl";
  ASSERT_TRUE(append_durably(file, "first line\n").ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The append created the file itself, and gives it the same private mode as an atomic write
  // does.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each round starts from the same 11 bytes, so one failed append that left something behind
  // would also show in the rounds after it.
  for (WriteStep step : {WriteStep::Open, WriteStep::Write, WriteStep::Flush}) {
    testing::set_write_fault([step](WriteStep s, const fs::path&) { return s == step; });
    EXPECT_FALSE(append_durably(file, "a line that is lost\n").ok());
    testing::set_write_fault(nullptr);
    auto text = read_file(file);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "first line\n") << "the failed append is cut away";
  }
  ASSERT_TRUE(append_durably(file, "next line\n").ok());
  EXPECT_EQ(*read_file(file), "first line\nnext line\n");
  // A missing file is created, a missing folder is not.
  EXPECT_FALSE(append_durably(dir_ / "missing" / "log", "x").ok());
}

// Appends that arrive together share a write and a flush; when that flush fails, every one
// of them is reported failed and cut away, and no append that succeeded loses its bytes, an
// unflushed one (half the threads) included.
TEST_F(AtomicWrite, ConcurrentDurableAppendsKeepExactlyTheLinesReportedWritten) {
  const fs::path file = dir_ / "audit.jsonl";
  std::atomic<int> flushes{0};
  testing::set_write_fault([&](WriteStep step, const fs::path&) {
    // The counter moves only on flushes, because && stops at other steps. Counted from zero,
    // flushes 1, 4, 7 and so on fail.
    return step == WriteStep::Flush && flushes.fetch_add(1) % 3 == 1;
  });
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  // One char for each line, not a bool: vector<bool> packs its elements into shared words, and
  // threads writing neighbouring ones would race.
  std::vector<std::vector<char>> written(kThreads, std::vector<char>(kLines, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the threads run; the rest is shared
    // by reference and outlives them through the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "line " + std::to_string(t) + " " + std::to_string(i) + "\n";
        written[t][i] =
            (t % 2 == 0 ? append_durably(file, line) : append_unflushed(file, line)).ok();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  testing::set_write_fault(nullptr);

  // A multiset, so that a line written twice differs from a line written once.
  std::multiset<std::string> expected;
  int failed = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      if (written[t][i])
        expected.insert("line " + std::to_string(t) + " " + std::to_string(i));
      else
        ++failed;
    }
  }
  EXPECT_GT(failed, 0) << "some flushes failed";
  auto text = read_file(file);
  ASSERT_TRUE(text.ok());
  // A line cut off in its middle would end the file without a newline. The loop below relies on
  // this too: each search for a newline finds one.
  ASSERT_TRUE(text->empty() || text->back() == '\n');
  std::multiset<std::string> found;
  for (std::size_t start = 0; start < text->size();) {
    const std::size_t end = text->find('\n', start);
    found.insert(text->substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(found, expected);
}

// Appends from many threads, some of whose writes fail and are cut back: a watch is shown the
// writes that stay, in the order of the file, each where it begins, so that they make up the
// file; an append that tells its end finds its line before that end; and the size between
// appends is the file's.
TEST_F(AtomicWrite, AppendsThatStayAreWatchedInTheirOrderAndTellWhereTheyEnd) {
  const fs::path file = dir_ / "audit.jsonl";
  ASSERT_TRUE(append_durably(file, "before the watch\n").ok());
  std::mutex mutex;
  std::string watched;  // the bytes shown, at the offsets they were shown at
  bool in_order = true;
  // Kept in an optional so that the watch can be ended before the last append, which it must not
  // be shown.
  std::optional<AppendWatch> watch;
  watch.emplace(file, [&](std::uint64_t offset, std::string_view bytes) {
    std::lock_guard lock(mutex);
    // The watch starts after the 17 bytes of "before the watch\n". Filling that many places with
    // dashes makes the length of watched equal to the file offset expected next.
    if (watched.empty()) watched.assign(offset, '-');
    // Equality rules out a gap as well as an overlap, and once it has failed the flag stays false.
    in_order = in_order && offset == watched.size();
    watched += bytes;
  });
  std::atomic<int> steps{0};
  testing::set_write_fault([&](WriteStep step, const fs::path&) {
    // Writes and flushes share one count, of which numbers 2, 7, 12 and so on fail, so both kinds
    // of failure come up among the appends.
    return (step == WriteStep::Flush || step == WriteStep::Write) && steps.fetch_add(1) % 5 == 2;
  });
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  std::vector<std::vector<std::optional<std::uint64_t>>> ends(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "line " + std::to_string(t) + " " + std::to_string(i) + "\n";
        if (t % 2 == 0) {
          (void)append_durably(file, line);
          ends[t].emplace_back();
        } else {
          const auto end = append_unflushed_end(file, line);
          // An empty entry marks an append that failed, and the check further down passes over it.
          ends[t].push_back(end.ok() ? std::optional<std::uint64_t>(*end) : std::nullopt);
        }
      }
    });
  }
  std::atomic<bool> measuring{true};
  std::thread measure([&] {
    // Between appends the size is never inside one, nor past one that is cut back.
    while (measuring) {
      // The size is taken before the text. The other way round, an append between the two calls
      // could make the size larger than the text already read.
      const auto size = appended_size(file);
      ASSERT_TRUE(size.ok());
      const auto text = read_file(file);
      ASSERT_TRUE(text.ok());
      ASSERT_LE(*size, text->size());
      // The last byte counted must end a line; a size of zero has no last byte to look at.
      ASSERT_TRUE(*size == 0 || (*text)[*size - 1] == '\n');
    }
  });
  for (auto& thread : threads) thread.join();
  measuring = false;
  measure.join();
  testing::set_write_fault(nullptr);
  watch.reset();
  ASSERT_TRUE(append_durably(file, "after the watch\n").ok());

  const auto text = read_file(file);
  ASSERT_TRUE(text.ok());
  // The line added after the watch ended is cut off, so that the rest can be compared with what
  // the watch saw.
  const std::string shown = text->substr(0, text->size() - std::string("after the watch\n").size());
  EXPECT_TRUE(in_order);
  EXPECT_EQ(watched.substr(std::string("before the watch\n").size()),
            shown.substr(std::string("before the watch\n").size()));
  int told = 0;
  for (int t = 1; t < kThreads; t += 2) {
    for (int i = 0; i < kLines; ++i) {
      if (!ends[t][i]) continue;
      ++told;
      const std::string line = "line " + std::to_string(t) + " " + std::to_string(i) + "\n";
      const std::size_t at = text->find(line);
      ASSERT_NE(at, std::string::npos) << line;
      // The end told may lie past the line's own end, because appends that share a write may be
      // told the end of all of it.
      EXPECT_LE(at + line.size(), *ends[t][i]) << line;
    }
  }
  EXPECT_GT(told, 0);
  // Four threads with 40 lines each make 160; staying below that shows that failures did reach
  // this kind of append.
  EXPECT_LT(told, kThreads / 2 * kLines) << "some appends failed";
  EXPECT_EQ(*appended_size(file), text->size());
  // A file that does not exist has size zero and is no error.
  EXPECT_EQ(*appended_size(dir_ / "missing"), 0u);
}

// The hook runs on several threads at once: one may wait for another to come to its step.
TEST_F(AtomicWrite, AFaultHookIsCalledByOneThreadAtATimeUnlessSetForThreadsAtOnce) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  testing::set_write_fault([&](WriteStep, const fs::path&) {
    // fetch_add gives the count before the call, so anything but zero means that another thread is
    // inside the hook. The yield after it makes such an overlap likelier to be seen.
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
    return false;
  });
  std::vector<std::thread> threads;
  // Each thread appends to a log of its own, so taking turns on one file cannot be what keeps the
  // hook calls apart.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(append_durably(dir_ / ("log" + std::to_string(t)), "a\n").ok());
    });
  for (auto& thread : threads) thread.join();
  testing::set_write_fault(nullptr);
  EXPECT_FALSE(overlapped);
}

TEST_F(AtomicWrite, AFaultHookMayWaitForAnotherThreadsStep) {
  std::mutex mutex;
  std::condition_variable came;
  int waiting = 0;
  bool both = false;
  testing::set_concurrent_write_fault([&](WriteStep step, const fs::path&) {
    // Only the write step waits. The two appends then bring the count to exactly two; counting
    // other steps as well would let one thread reach it alone.
    if (step != WriteStep::Write) return false;
    std::unique_lock lock(mutex);
    ++waiting;
    came.notify_all();
    // The wait gives up the mutex, which lets the other thread in to raise the count and wake this
    // one. If hook calls were made one at a time, it would end after 30 seconds with false instead
    // of hanging.
    both = came.wait_for(lock, std::chrono::seconds(30), [&] { return waiting == 2; }) || both;
    return false;
  });
  // Two different files, so that the appends are not joined into one write that calls the hook
  // only once.
  std::thread other([&] { ASSERT_TRUE(append_durably(dir_ / "one.log", "a\n").ok()); });
  ASSERT_TRUE(append_durably(dir_ / "two.log", "b\n").ok());
  other.join();
  testing::set_write_fault(nullptr);
  EXPECT_TRUE(both);
}

TEST_F(AtomicWrite, ReadsWholeFilesOfAnySizeAndThoseThatReportNone) {
  // Nothing, one byte, and the sizes just below, at and above 64 KiB, where reading in blocks
  // tends to go wrong, then 3 MiB.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535},
                                 std::size_t{65536}, std::size_t{65537}, std::size_t{3 << 20}}) {
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide a block of a power of two, so a
    // block lost, repeated or shifted changes the content.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    const fs::path file = dir_ / ("f" + std::to_string(size));
    ASSERT_TRUE(write_file_atomic(file, bytes).ok());
    const auto read = read_file(file);
    ASSERT_TRUE(read.ok()) << size;
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes.
    EXPECT_TRUE(*read == bytes) << size;
  }
  // Size 0 by fstat, yet text to read.
  const auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->rfind("Name:", 0), 0u);
  // A pipe: no size at all, and more than the first guess.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sent(300000, 'p');
  // Opening a pipe waits for its other end, and 300000 bytes are more than a Linux pipe holds by
  // default, so the writer needs a thread of its own while this one reads.
  std::thread writer([&] {
    std::FILE* f = std::fopen(fifo.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(sent.data(), 1, sent.size(), f);
    std::fclose(f);
  });
  const auto piped = read_file(fifo);
  writer.join();
  ASSERT_TRUE(piped.ok());
  EXPECT_TRUE(*piped == sent);
  EXPECT_FALSE(read_file(dir_ / "missing").ok());
}

TEST_F(AtomicWrite, ReportsAMissingFolder) {
  EXPECT_FALSE(write_file_atomic(dir_ / "missing" / "x", "data").ok());
  EXPECT_FALSE(read_file(dir_ / "absent").ok());
}

TEST_F(AtomicWrite, PrivateFoldersAreCreatedWithTheirParents) {
  const fs::path deep = dir_ / "a" / "b";
  ASSERT_TRUE(create_private_dirs(deep).ok());
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  // Folders need the execute bit to be entered, hence 0700 where files have 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(write_file_atomic(dir_ / "file", "x").ok());
  // A path that exists but is a file is refused, not taken for a folder that is already there.
  EXPECT_FALSE(create_private_dirs(dir_ / "file").ok());
}

}  // namespace
}  // namespace vantrope
