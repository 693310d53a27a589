// The index of the audit log's lines: each line filed where its reading puts it, and a read
// through the index that answers what a read of the whole log from its end answers, over the
// log's line endings and lines that are no event, lines appended through the watched appends,
// by other writers, and cut back after a failed append.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include "audit_index.hpp"
#include "audit_query.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::policy {
namespace {

namespace fs = std::filesystem;
using vantrope::testing::WriteStep;

constexpr std::size_t kAnyBytes = std::numeric_limits<std::size_t>::max();

// The n-th event: of a document, or, for device_x and device_y, of a device alone.
std::string line(int n, std::string_view owner, std::size_t detail_size = 8) {
  AuditEvent event;
  event.at = UtcTime::from_unix(1'700'000'000 + n);
  event.event = "fuse_locked";
  if (owner.starts_with("doc")) {
    event.document_id = std::string(owner);
    event.device_id = "device_a";
  } else {
    event.device_id = std::string(owner);
  }
  std::string detail = std::to_string(n);
  detail.resize(std::max(detail.size(), detail_size), '.');
  event.detail = detail;
  std::string text = audit_line(event);
  text.pop_back();  // the line feed, which each case writes itself
  return text;
}

std::string owner_of(int n) {
  constexpr std::string_view owners[] = {"doc-a", "doc-b", "doc-c", "device_x", "device_y"};
  return std::string(owners[static_cast<std::size_t>(n) % std::size(owners)]);
}

std::vector<std::string> details(const std::vector<AuditEvent>& events) {
  std::vector<std::string> out;
  for (const AuditEvent& event : events) out.push_back(event.detail);
  return out;
}

// What a caller may see: the events of these documents, and those without a document of
// these devices; `keep` leaves out every other, as audit_visible does.
struct Sight {
  const char* name;
  AuditSources sources;
  std::function<void(std::vector<AuditEvent>&)> keep() const {
    return [this](std::vector<AuditEvent>& block) {
      std::erase_if(block, [this](const AuditEvent& e) {
        const auto& in = e.document_id ? sources.documents : sources.devices;
        const std::string& key = e.document_id ? *e.document_id : e.device_id.value_or("");
        return std::find(in.begin(), in.end(), key) == in.end();
      });
    };
  }
};

const Sight kSights[] = {
    {"everything", {{"doc-a", "doc-b", "doc-c"}, {"device_x", "device_y"}}},
    {"one document", {{"doc-b"}, {}}},
    {"one device", {{}, {"device_x"}}},
    {"a document and a device", {{"doc-a"}, {"device_y"}}},
    {"nothing", {{}, {}}},
};

// Every read that the index may answer differently from a read of the whole log: each sight,
// with and without a document filter, under limits of events and of bytes.
void expect_reads_as_the_whole_log(const fs::path& folder, AuditIndex& index) {
  const auto never = [] { return false; };
  for (const Sight& sight : kSights) {
    SCOPED_TRACE(sight.name);
    for (const std::optional<std::string>& document :
         {std::optional<std::string>(), std::optional<std::string>("doc-b")}) {
      for (const auto& [limit, bytes] : std::vector<std::pair<std::size_t, std::size_t>>{
               {1'000'000, kAnyBytes}, {1, kAnyBytes}, {7, kAnyBytes}, {1'000'000, 2000}}) {
        SCOPED_TRACE("limit " + std::to_string(limit) + ", bytes " + std::to_string(bytes) +
                     (document ? ", doc-b" : ""));
        const auto whole = read_audit_tail(folder, document, limit, bytes, sight.keep());
        AuditSources sources = sight.sources;
        // A read of one document looks at its lines alone.
        if (document) sources = {{*document}, {}};
        const auto indexed = read_indexed_audit_tail(folder, index, sources, document, limit, bytes,
                                                     sight.keep(), never);
        ASSERT_TRUE(indexed.has_value());
        EXPECT_EQ(details(*indexed), details(whole));
      }
    }
  }
}

TEST(AuditIndex, FilesALineWhereItsReadingPutsIt) {
  const std::string at = R"("at":"2026-03-02T09:00:00Z")";
  const std::string tail = R"(,"detail":"x"})";
  const std::string cases[] = {
      "{" + at + R"(,"event":"revoked","document_id":"doc_1","device_id":"device_a")" + tail,
      "{" + at + R"(,"event":"device_registered","document_id":null,"device_id":"device_a")" + tail,
      "{" + at + R"(,"event":"e","document_id":null,"device_id":null)" + tail,
      "{" + at + R"(,"event":"e\"q","document_id":"문서_1","device_id":"장치")" + tail + "\r",
      "{" + at + R"(,"event":"e","document_id":"doc\u005f1","device_id":"device_a")" + tail,
      "{" + at + R"(,"event":"e","document_id":null,"device_id":"dev\\ice")" + tail,
      R"({ "at": "2026-03-02T09:00:00Z", "event": "e", "document_id": "doc_1", "device_id": null,)"
      R"( "detail": "x" })",
      R"({"event":"e","document_id":"doc_2","at":"2026-03-02T09:00:00Z","detail":"x"})",
      R"({"at":"2026-03-02T09:00:00Z","event":"e","device_id":"device_b","detail":"x"})",
      R"(["2026-03-02T09:00:00Z","revoked","doc_3","device_a","x"])",
      R"(["2026-03-02T09:00:00Z","revoked",null,"device_c","x"])",
      " \t{" + at + R"(,"event":"e","document_id":"doc_4","device_id":"device_a")" + tail + " ",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto event =
        read_audit_line(text.ends_with('\r') ? text.substr(0, text.size() - 1) : text);
    ASSERT_TRUE(event.ok());
    const auto filed = audit_filing(text);
    if (event->document_id) {
      ASSERT_TRUE(filed.has_value());
      EXPECT_TRUE(filed->by_document);
      EXPECT_EQ(filed->key, *event->document_id);
    } else if (event->device_id) {
      ASSERT_TRUE(filed.has_value());
      EXPECT_FALSE(filed->by_document);
      EXPECT_EQ(filed->key, *event->device_id);
    } else {
      EXPECT_FALSE(filed.has_value());
    }
  }
  for (const std::string_view junk : {"", "{}", "not json", "[1,2]", R"({"at":"2026-03)"})
    EXPECT_FALSE(audit_filing(junk).has_value()) << junk;
}

TEST(AuditIndex, AReadThroughTheIndexAnswersAsAReadOfTheWholeLog) {
  std::string many;
  for (int n = 0; n < 3000; ++n) many += line(n, owner_of(n)) + "\n";
  std::string long_lines;  // longer than a block of the reads and than the line's first piece
  for (int n = 0; n < 12; ++n) long_lines += line(n, owner_of(n), n % 3 == 0 ? 150'000 : 20) + "\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"LF", line(1, "doc-a") + "\n" + line(2, "doc-b") + "\n" + line(3, "device_x") + "\n"},
      {"CR LF and a last line without its end",
       line(1, "doc-b") + "\r\n" + line(2, "device_y") + "\r\n" + line(3, "doc-b")},
      {"blank, junk and a cut line", line(1, "doc-b") + "\n\n{}\n" + line(2, "device_x") +
                                         "\nnot json\n" + line(3, "doc-a") + "\n" +
                                         line(4, "doc-b").substr(0, 30)},
      {"a line that is not UTF-8",
       line(1, "doc-b") + "\n\xff" + line(2, "doc-b") + "\n" + line(3, "doc-b") + "\n"},
      {"many lines of many owners", many},
      {"long lines", long_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const vantrope::testing::TempDir folder;
    const fs::path log = folder / std::string(kAuditFile);
    {
      SCOPED_TRACE("filed when the index is made");
      std::ofstream(log, std::ios::binary) << c.text;
      AuditIndex index(log);
      expect_reads_as_the_whole_log(folder.path(), index);
    }
    fs::remove(log);
    {
      SCOPED_TRACE("appended after the index is made, line by line, some by another writer");
      AuditIndex index(log);
      for (std::size_t start = 0, n = 0; start < c.text.size(); ++n) {
        const std::size_t end = std::min(c.text.find('\n', start), c.text.size() - 1) + 1;
        const std::string piece = c.text.substr(start, end - start);
        start = end;
        if (n % 4 == 3) {
          std::ofstream(log, std::ios::binary | std::ios::app) << piece;
        } else {
          ASSERT_TRUE(append_unflushed(log, piece).ok());
        }
      }
      expect_reads_as_the_whole_log(folder.path(), index);
    }
  }
}

// Appends from many threads, some of which fail and are cut back; lines that another writer
// adds; and a log cut back under the index and written anew.
TEST(AuditIndex, StaysRightOverCutBacksAndOtherWriters) {
  const vantrope::testing::TempDir folder;
  const fs::path log = folder / std::string(kAuditFile);
  AuditIndex index(log);
  {
    std::atomic<int> steps{0};
    vantrope::testing::set_write_fault([&](WriteStep step, const fs::path&) {
      return (step == WriteStep::Write || step == WriteStep::Flush) && steps.fetch_add(1) % 4 == 1;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          const int n = t * 1000 + i;
          const std::string text =
              line(n, owner_of(n)) + "\n" + line(n + 500, owner_of(n + 1)) + "\n";
          (void)(t % 2 == 0 ? append_durably(log, text) : append_unflushed(log, text));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    vantrope::testing::set_write_fault(nullptr);
  }
  expect_reads_as_the_whole_log(folder.path(), index);
  const std::uint64_t filed = index.lines();
  EXPECT_GT(filed, 0u);
  EXPECT_LT(filed, 600u) << "some appends failed";

  // Another writer's lines, then the watched appends again: filed from the file.
  std::ofstream(log, std::ios::binary | std::ios::app) << line(7001, "doc-b") << "\n"
                                                       << line(7002, "device_x").substr(0, 25);
  ASSERT_TRUE(append_unflushed(log, "\n" + line(7003, "doc-b") + "\n").ok());
  expect_reads_as_the_whole_log(folder.path(), index);
  // More of them than a read reads past the index itself: filed from the file first.
  {
    std::ofstream more(log, std::ios::binary | std::ios::app);
    for (int n = 0; n < 3000; ++n) more << line(9000 + n, owner_of(n)) << "\n";
  }
  const std::uint64_t before_more = index.lines();
  expect_reads_as_the_whole_log(folder.path(), index);
  EXPECT_EQ(index.lines(), before_more + 3000);

  // Cut back and written anew by someone else: the index is filed again.
  fs::resize_file(log, 10);
  std::ofstream(log, std::ios::binary | std::ios::app) << "\n"
                                                       << line(8001, "doc-a") << "\n"
                                                       << line(8002, "doc-b") << "\n";
  expect_reads_as_the_whole_log(folder.path(), index);
  EXPECT_EQ(index.lines(), 2u);
}

// A read asked to end gives up once it still wants lines; one that is whole is answered.
TEST(AuditIndex, AReadThatIsOverGivesUpUnlessItsAnswerIsWhole) {
  const vantrope::testing::TempDir folder;
  const fs::path log = folder / std::string(kAuditFile);
  std::string text;
  for (int n = 0; n < 2000; ++n) text += line(n, n % 2 == 0 ? "doc-a" : "doc-b") + "\n";
  std::ofstream(log, std::ios::binary) << text;
  AuditIndex index(log);
  const AuditSources sources{{"doc-a", "doc-b"}, {}};
  const auto keep_all = [](std::vector<AuditEvent>&) {};
  const auto over = [] { return true; };
  EXPECT_FALSE(read_indexed_audit_tail(folder.path(), index, sources, std::nullopt, 1000, kAnyBytes,
                                       keep_all, over)
                   .has_value());
  const auto few = read_indexed_audit_tail(folder.path(), index, sources, std::nullopt, 3,
                                           kAnyBytes, keep_all, over);
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(few->size(), 3u);
}

// A few reads run without a time bound; one beyond them is over once its time has passed, and
// a read that comes after one of them has ended runs without a bound again.
TEST(AuditIndex, ReadsBeyondAFewHaveATimeBound) {
  const vantrope::testing::TempDir folder;
  AuditIndex index(folder / std::string(kAuditFile));
  std::vector<std::unique_ptr<AuditIndex::ReadTurn>> turns;
  for (int n = 0; n < AuditIndex::kUnboundedReads; ++n)
    turns.push_back(std::make_unique<AuditIndex::ReadTurn>(index));
  const AuditIndex::ReadTurn bounded(index);
  const auto deadline = std::chrono::steady_clock::now() + 10 * AuditIndex::kBoundedReadTime;
  while (!bounded.over() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(bounded.over());
  for (const auto& turn : turns) EXPECT_FALSE(turn->over());
  turns.pop_back();
  const AuditIndex::ReadTurn again(index);
  EXPECT_FALSE(again.over());
}

}  // namespace
}  // namespace vantrope::policy
