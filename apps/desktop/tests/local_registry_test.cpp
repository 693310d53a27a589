/*
 * Checks how the document list in registry.json is written, read, changed and kept aside when
 * unreadable, and how documents are found, opened and cleaned up through it. Entries made by
 * entry() and id_of() go to disk through the add, update and save calls on a data folder and are
 * read back with ids_in() or load_registry() for comparison. A test that writes makes its own
 * temporary folder, so no files are shared between tests. The calls that take no folder are
 * checked only for their answer without a broker state, which holds as long as nothing in the
 * process has set one up.
 */
#include "registry/local_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker_state.hpp"
#include "sealed_documents.hpp"
#include "vantrope/seal-core/document_id.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using vantrope::testing::read_text;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

// Compared whole, so the registry's wording and this text must change together. The rule it states
// is "doc_" and 16 lowercase hexadecimal digits, 20 characters in all.
constexpr std::string_view kInvalidId =
    "문서 ID가 올바르지 않습니다(doc_ 뒤에 소문자 16진수 16자리여야 합니다)";

// The paths are only text: no file has to exist at them. Two entries with different ids differ in
// their sealed and vault paths too, while `groups` keeps its default.
LocalDoc entry(std::string id, std::string label = "문서") {
  LocalDoc doc;
  doc.document_id = std::move(id);
  doc.label = std::move(label);
  doc.file_name = "report.docx";
  // Built from doc.document_id because `id` has already been moved from.
  doc.sealed_path = "/data/Vantrope/packages/" + doc.document_id + "/document.sealed.docx";
  doc.vault_path = "/data/Vantrope/packages/" + doc.document_id + "/document.atoms";
  doc.package_path = "/home/u/OPEN-WITH-VANTROPE__report.vxseal";
  doc.created_at = UtcTime::from_unix(1777887000);  // 2026-05-04T09:30:00Z
  doc.atom_count = 1;
  return doc;
}

// Pads the decimal digits with zeros to 16, so id_of(12) is "doc_0000000000000012". Decimal digits
// are hexadecimal digits too, which makes the id valid; n must not be negative, or its minus sign
// would land in the id.
std::string id_of(int n) {
  std::string hex = std::to_string(n);
  return "doc_" + std::string(16 - hex.size(), '0') + hex;
}

// Keeps the order of the file and any repeated id, so comparing the result checks both.
std::vector<std::string> ids_in(const fs::path& data_dir) {
  std::vector<std::string> ids;
  for (const LocalDoc& doc : load_registry(data_dir)) ids.push_back(doc.document_id);
  return ids;
}

// The folder must exist, since this form of directory_iterator throws when it cannot open it. The
// order of the paths is unspecified: callers sort what they read or expect a single file.
std::vector<fs::path> set_aside_files(const fs::path& data_dir) {
  std::vector<fs::path> kept;
  for (const auto& item : fs::directory_iterator(data_dir)) {
    // The prefix runs to the dash, which leaves out registry.json itself and registry.json.lock.
    if (item.path().filename().string().starts_with("registry.json.unreadable-"))
      kept.push_back(item.path());
  }
  return kept;
}

TEST(RegistryText, WritesTheFixedLayoutAndReadsItBack) {
  LocalDoc first = entry(id_of(1), "분기 보고서");
  // Seconds, then nanoseconds: half a second is written as ".500", while the whole second of the
  // other entry is written without a fraction.
  first.created_at = {1777887000, 500'000'000};
  first.atom_count = 2;
  first.groups = {1, 3};
  LocalDoc second = entry(id_of(2));
  // An empty package path is still written, as "", not left out.
  second.package_path.clear();
  const std::string text = registry_to_pretty_json({first, second});
  // The whole text is compared, which fixes the order of the keys, the two-space indentation,
  // Korean text written unescaped, one group a line, and no line break after the last bracket.
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"document_id\": \"doc_0000000000000001\",\n"
            "    \"label\": \"분기 보고서\",\n"
            "    \"file_name\": \"report.docx\",\n"
            "    \"sealed_path\": \"/data/Vantrope/packages/doc_0000000000000001/"
            "document.sealed.docx\",\n"
            "    \"vault_path\": \"/data/Vantrope/packages/doc_0000000000000001/"
            "document.atoms\",\n"
            "    \"package_path\": \"/home/u/OPEN-WITH-VANTROPE__report.vxseal\",\n"
            "    \"created_at\": \"2026-05-04T09:30:00.500Z\",\n"
            "    \"atom_count\": 2,\n"
            "    \"groups\": [\n"
            "      1,\n"
            "      3\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"document_id\": \"doc_0000000000000002\",\n"
            "    \"label\": \"문서\",\n"
            "    \"file_name\": \"report.docx\",\n"
            "    \"sealed_path\": \"/data/Vantrope/packages/doc_0000000000000002/"
            "document.sealed.docx\",\n"
            "    \"vault_path\": \"/data/Vantrope/packages/doc_0000000000000002/"
            "document.atoms\",\n"
            "    \"package_path\": \"\",\n"
            "    \"created_at\": \"2026-05-04T09:30:00Z\",\n"
            "    \"atom_count\": 1,\n"
            "    \"groups\": []\n"
            "  }\n"
            "]");
  EXPECT_EQ(registry_to_pretty_json({}), "[]");
  // The way back must keep the half second, the groups and the empty package path.
  EXPECT_EQ(registry_from_json(text).value(), (std::vector<LocalDoc>{first, second}));

  // A path that is not UTF-8 is stored with U+FFFD in place of the bad byte.
  EXPECT_EQ(path_text(fs::path("/data/\xff.docx")), "/data/\xef\xbf\xbd.docx");
}

TEST(RegistryText, ReadsByTheRecordRulesAndReportsTheFirstFaultInReadingOrder) {
  // The time is given at +09:00: 18:30 less nine hours is 09:30Z, the 1777887000 of `expected`.
  // The cases below cut this text just before a key or put something in front of its first one.
  const std::string full =
      R"({"document_id":"doc_0000000000000001","label":"L","file_name":"f","sealed_path":"s",)"
      R"("vault_path":"v","package_path":"p","created_at":"2026-05-04T18:30:00+09:00",)"
      R"("atom_count":1,"groups":[2]})";
  LocalDoc expected;
  expected.document_id = "doc_0000000000000001";
  expected.label = "L";
  expected.file_name = "f";
  expected.sealed_path = "s";
  expected.vault_path = "v";
  expected.package_path = "p";
  expected.created_at = UtcTime::from_unix(1777887000);
  expected.atom_count = 1;
  expected.groups = {2};
  // An absent package_path reads as an empty one; it is the one key whose absence is accepted
  // here.
  LocalDoc without_package = expected;
  without_package.package_path.clear();

  struct Case {
    std::string name;
    std::string text;
    std::optional<std::vector<LocalDoc>> entries;  // nullopt: unreadable
    std::string fault = {};                        // the start of the reader's message
  };
  // `{{}}` is a list that was read and is empty, while nullopt means that reading failed.
  // full.substr(1) drops the opening brace so that another key can come first; full.substr(0,
  // full.find(key)) keeps the comma before the key, so a bad value can follow. The entry with two
  // labels also lacks file_name, but the repeated label is met first and is what gets reported.
  // 4294967296 is 2^32, one more than 32 bits hold. A faulty second entry costs the good first one
  // too.
  const std::vector<Case> cases = {
      {"object form, offset taken to UTC", "[" + full + "]", {{expected}}},
      {"array form",
       R"([["doc_0000000000000001","L","f","s","v","p","2026-05-04T09:30:00Z",1,[2]]])",
       {{expected}}},
      {"unknown key skipped", R"([{"extra":{"a":[1,2]},)" + full.substr(1) + "]", {{expected}}},
      {"package_path absent",
       R"([{"document_id":"doc_0000000000000001","label":"L","file_name":"f","sealed_path":"s",)"
       R"("vault_path":"v","created_at":"2026-05-04T09:30:00Z","atom_count":1,"groups":[2]}])",
       {{without_package}}},
      {"trailing line breaks", "[" + full + "]\r\n\n \t", {{expected}}},
      {"empty list", "[]", {{}}},
      {"byte-order mark", "\xef\xbb\xbf[]", std::nullopt},
      {"cut short", ("[" + full).substr(0, 120), std::nullopt},
      {"not an array", full, std::nullopt},
      {"text after the list", "[]x", std::nullopt},
      {"repeated key, then a missing one",
       R"([{"document_id":"doc_0000000000000001","label":"a","label":"b"}])", std::nullopt,
       "duplicate field `label`"},
      {"missing key",
       R"([{"document_id":"doc_0000000000000001","label":"L","file_name":"f","sealed_path":"s",)"
       R"("vault_path":"v","atom_count":1,"groups":[]}])",
       std::nullopt, "missing field `created_at`"},
      {"negative atom_count",
       "[" + full.substr(0, full.find("\"atom_count\"")) + R"("atom_count":-1,"groups":[]}])",
       std::nullopt},
      {"null package_path",
       R"([{"document_id":"d","label":"L","file_name":"f","sealed_path":"s",)"
       R"("vault_path":"v","package_path":null}])",
       std::nullopt},
      {"group beyond 32 bits",
       "[" + full.substr(0, full.find("\"groups\"")) + R"("groups":[4294967296]}])", std::nullopt},
      {"one bad entry spoils the list", "[" + full + R"(,{"document_id":"x"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = registry_from_json(c.text);
    // Stops the case on a mismatch, because the lines below take the value or the error that this
    // outcome promises. The message asks for the error only when there is one, as the mismatch may
    // also be an unexpected success.
    ASSERT_EQ(read.ok(), c.entries.has_value()) << (read.ok() ? "" : read.error().describe());
    if (c.entries) {
      EXPECT_EQ(*read, *c.entries);
    } else if (!c.fault.empty()) {
      // Only the start is compared; what the reader adds after it is left open.
      EXPECT_TRUE(read.error().message.starts_with(c.fault)) << read.error().message;
    }
  }
}

// What each change leaves in the file, in order.
TEST(RegistryOperations, AddReplaceChangeAndRemoveKeepTheOrder) {
  using Step = std::function<Result<RegistryWrite>(const fs::path&)>;
  // The steps capture by value because they run later, in the loop over the cases, when the call
  // that made them has returned.
  const auto seal = [](int n) {
    return Step([n](const fs::path& d) { return add_sealed_document(d, entry(id_of(n))); });
  };
  const auto receive = [](int n, std::string label = "받은 봉인 문서") {
    return Step(
        [n, label](const fs::path& d) { return add_received_document(d, entry(id_of(n), label)); });
  };
  // Empty `labels` means that the labels are not compared, not that none are expected.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> ids;
    std::vector<std::string> labels = {};
  };
  // Sealing appends even when the id is already listed, whereas receiving first drops the entries
  // of that id. So seals of 1, 2, 1 and 3 leave 1, 2, 1, 3, and receiving 1 then takes out both
  // and adds one at the end: 2, 3, 1.
  const std::vector<Case> cases = {
      {"first seal creates the file", {seal(1)}, {id_of(1)}},
      {"seals append in order", {seal(1), seal(2), seal(3)}, {id_of(1), id_of(2), id_of(3)}},
      {"a received package is appended", {seal(1), receive(2)}, {id_of(1), id_of(2)}},
      {"receiving again replaces the entry at the end",
       {seal(1), receive(2, "first"), seal(3), receive(2, "second")},
       {id_of(1), id_of(3), id_of(2)},
       {"문서", "문서", "second"}},
      {"receiving removes every entry of its id",
       {seal(1), seal(2), seal(1), seal(3), receive(1)},
       {id_of(2), id_of(3), id_of(1)}},
      {"an entry changed in place",
       {seal(1), seal(2), seal(3),
        [](const fs::path& d) {
          return update_registry(d, [](std::vector<LocalDoc>& e) -> Result<void> {
            // Index 1 exists because the three seals before this step have filled the list; its
            // entry must keep its place.
            e[1].label = "changed";
            return {};
          });
        }},
       {id_of(1), id_of(2), id_of(3)},
       {"문서", "changed", "문서"}},
      {"an entry removed",
       {seal(1), seal(2), seal(3),
        [](const fs::path& d) {
          return update_registry(d, [](std::vector<LocalDoc>& e) -> Result<void> {
            e.erase(e.begin());
            return {};
          });
        }},
       {id_of(2), id_of(3)}},
      {"a failed change writes nothing",
       {seal(1),
        [](const fs::path& d) -> Result<RegistryWrite> {
          auto failed = update_registry(d, [](std::vector<LocalDoc>& e) -> Result<void> {
            // Empties the list handed to the change before failing. Since the change returns an
            // error, this must not reach the file, and id 1 is still expected there.
            e.clear();
            return err("refused");
          });
          // Turns the expected failure into a step that succeeded, as the loop below requires of
          // every step. A change that passed, or failed with another text, becomes the step's
          // error.
          if (failed.ok() || failed.error() != "refused") return err("the change did not fail");
          return RegistryWrite{};
        }},
       {id_of(1)}},
      {"the whole list saved",
       {seal(1),
        [](const fs::path& d) {
          // Saved in the order given, 7 before 5: the list is not sorted by id.
          return save_registry(d, {entry(id_of(7)), entry(id_of(5))});
        }},
       {id_of(7), id_of(5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vx-registry");
    // Not created here: the first step has to make the folder itself.
    const fs::path data = dir / "data";
    for (const Step& step : c.steps) {
      const auto done = step(data);
      ASSERT_TRUE(done.ok()) << done.error();
      // A missing or readable registry is no reason to keep anything aside.
      EXPECT_FALSE(done->set_aside);
    }
    EXPECT_EQ(ids_in(data), c.ids);
    if (!c.labels.empty()) {
      std::vector<std::string> labels;
      for (const LocalDoc& doc : load_registry(data)) labels.push_back(doc.label);
      EXPECT_EQ(labels, c.labels);
    }
    EXPECT_TRUE(set_aside_files(data).empty());
  }
}

// Adding one entry writes the whole list again in the fixed layout, so an older entry that was
// only read and not changed takes on that layout as well.
TEST(RegistryOperations, AnEntryRewrittenLosesUnknownKeysAndGainsItsPackagePath) {
  TempDir dir("vx-registry");
  ASSERT_TRUE(create_private_dirs(dir / "data").ok());
  write_bytes(dir / "data" / "registry.json",
              R"([{"document_id":"doc_0000000000000001","label":"L","file_name":"f",)"
              R"("sealed_path":"s","vault_path":"v","created_at":"2026-05-04T18:30:00+09:00",)"
              R"("atom_count":1,"groups":[],"old":true}])");
  ASSERT_TRUE(add_sealed_document(dir / "data", entry(id_of(2))).ok());
  const std::string text = read_text(dir / "data" / "registry.json");
  EXPECT_EQ(text.find("\"old\""), std::string::npos);
  // Only the older entry can match, since the added one has a package path. The match shows the
  // missing key filled in at its place before created_at, and the time moved from 18:30+09:00 to
  // 09:30Z.
  EXPECT_NE(text.find("\"package_path\": \"\",\n    \"created_at\": \"2026-05-04T09:30:00Z\""),
            std::string::npos)
      << text;
  // The rewritten file must be readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(fs::status(dir / "data" / "registry.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Each addition reads the list, extends it and writes it back. Two that overlapped would drop one
// entry, which would show here as a missing id.
TEST(RegistryOperations, ThirtyTwoThreadsAddingAtOnceLeaveEveryEntry) {
  TempDir dir("vx-registry");
  const fs::path data = dir / "data";
  std::vector<std::thread> threads;
  // One slot for each thread, so the threads write their errors without a lock and the assertions
  // run after the joins.
  std::vector<std::string> failures(32);
  for (int i = 0; i < 32; ++i) {
    // `i` is copied because the loop moves on while the thread runs; the rest is taken by
    // reference and outlives the joins.
    threads.emplace_back([&, i] {
      const auto added = i % 2 == 0 ? add_sealed_document(data, entry(id_of(i)))
                                    : add_received_document(data, entry(id_of(i)));
      if (!added.ok()) failures[i] = added.error();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  std::vector<std::string> ids = ids_in(data);
  // The threads may add in any order, so only the set of ids is compared.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 32; ++i) expected.push_back(id_of(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

TEST(RegistryOperations, AnotherProcessHoldingTheFileLockIsWaitedFor) {
  TempDir dir("vx-registry");
  const fs::path data = dir / "data";
  ASSERT_TRUE(add_sealed_document(data, entry(id_of(1))).ok());
  // A lock taken on a file description of its own stands for another process's.
  auto other = FileLock::acquire(data / "registry.json.lock");
  ASSERT_TRUE(other.ok());
  // Empty until the other thread puts its result in; it is read only after the join.
  std::optional<Result<RegistryWrite>> added;
  std::thread adder([&] { added.emplace(add_sealed_document(data, entry(id_of(2)))); });
  // Gives the other thread time to reach the lock. If it starts later than this, the check below
  // still holds, as nothing has been added yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Reading has to answer while the lock is held elsewhere: it does not wait for it.
  EXPECT_EQ(ids_in(data), std::vector<std::string>{id_of(1)});
  // Assigning an empty lock lets go of the held one. This must come before the join, or the
  // addition would wait for a lock that this thread never gives up.
  other = FileLock();
  adder.join();
  ASSERT_TRUE(added && added->ok());
  EXPECT_EQ(ids_in(data), (std::vector<std::string>{id_of(1), id_of(2)}));
}

TEST(UnreadableRegistry, IsKeptAsideUnderANameWithTheTimeBeforeANewOneIsWritten) {
  struct Case {
    std::string name;
    std::string content;
    bool whole_list = false;  // written by save_registry instead of an addition
  };
  const std::string good = registry_to_pretty_json({entry(id_of(1)), entry(id_of(2))});
  // An empty file counts as unreadable and is kept aside, unlike a missing one, which is simply
  // created. The first case is a valid list behind three extra bytes, and even that is not read.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xef\xbb\xbf" + good},
      {"cut short", good.substr(0, good.size() / 2)},
      {"not JSON", "registry"},
      {"empty file", ""},
      {"whole list over a cut-short file", good.substr(0, 40), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vx-registry");
    const fs::path data = dir / "data";
    ASSERT_TRUE(create_private_dirs(data).ok());
    write_bytes(data / "registry.json", c.content);

    // Reading alone reads nothing and moves nothing.
    const RegistryRead read = read_registry(data);
    EXPECT_TRUE(read.fault);
    EXPECT_TRUE(read.entries.empty());
    EXPECT_TRUE(set_aside_files(data).empty());

    // Replacing the whole list must keep the old file just as an addition does, although it needs
    // nothing from it.
    const auto written = c.whole_list ? save_registry(data, {entry(id_of(9))})
                                      : add_received_document(data, entry(id_of(9)));
    ASSERT_TRUE(written.ok()) << written.error();
    const std::vector<fs::path> kept = set_aside_files(data);
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(written->set_aside);
    EXPECT_EQ(*written->set_aside, kept[0]);
    // The file is kept byte for byte, so what it held can still be looked at.
    EXPECT_EQ(read_text(kept[0]), c.content);
    EXPECT_EQ(written->notice(),
              "읽을 수 없는 문서 레지스트리(registry.json)를 새로 쓰기 전에 보관했습니다: " +
                  kept[0].string());
    // registry.json.unreadable-YYYY-MM-DDTHHMMSS[.fraction]Z
    const std::string name = kept[0].filename().string();
    const std::string year = format_rfc3339(UtcTime::now()).substr(0, 4);
    EXPECT_TRUE(name.starts_with("registry.json.unreadable-" + year + "-")) << name;
    EXPECT_TRUE(name.ends_with("Z")) << name;
    // The time in the name is written without the colons of RFC 3339, which Windows does not allow
    // in file names.
    EXPECT_EQ(name.find(':'), std::string::npos);
    // Nothing of the unreadable file is carried over, not even the entries that were whole in it.
    EXPECT_EQ(ids_in(data), std::vector<std::string>{id_of(9)});
  }
}

TEST(UnreadableRegistry, TwoSetAsideInTheSameMomentKeepBothFiles) {
  TempDir dir("vx-registry");
  const fs::path data = dir / "data";
  ASSERT_TRUE(create_private_dirs(data).ok());
  // Each round puts unreadable text over the readable registry that the round before left, so
  // three files are kept aside. When their times are equal the names must still differ, or a later
  // file would replace an earlier one.
  for (const std::string content : {"first", "second", "third"}) {
    write_bytes(data / "registry.json", content);
    ASSERT_TRUE(add_sealed_document(data, entry(id_of(1))).ok());
  }
  std::vector<std::string> contents;
  for (const fs::path& kept : set_aside_files(data)) contents.push_back(read_text(kept));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(HostileDocumentIds, AreRefusedBeforeAnyFileIsTouched) {
  // Some of these come close to a valid id: one starts with a whole one, one differs only in its
  // capitals, and "doc_0123456789abcde\n" has the right 20 characters with a line break as the
  // last. Checking the length or the start alone would let them through.
  for (const std::string id : {"", "..", "../../etc", "doc_0123456789abcdef/..", "a/b",
                               "doc_0123456789ABCDEF", "doc_0123456789abcde\n", "."}) {
    SCOPED_TRACE(id);
    TempDir dir("vx-registry");
    const fs::path data = dir / "data";
    EXPECT_EQ(add_sealed_document(data, entry(id)).error(), kInvalidId);
    EXPECT_EQ(add_received_document(data, entry(id)).error(), kInvalidId);
    EXPECT_EQ(document_files(data, id, DocFormat::Pdf).error(), kInvalidId);
    // The id becomes part of a path, so it is refused before even the data folder is made.
    EXPECT_FALSE(fs::exists(data));
  }
  // The format decides only the extension of the sealed part; the folder, the vault and the
  // package copy have the same names for any format.
  const DocumentFiles files = document_files("/d", "doc_0123456789abcdef", DocFormat::Pdf).value();
  EXPECT_EQ(files.folder, fs::path("/d/packages/doc_0123456789abcdef"));
  EXPECT_EQ(files.sealed, files.folder / "document.sealed.pdf");
  EXPECT_EQ(files.vault, files.folder / "document.atoms");
  EXPECT_EQ(files.package_copy, files.folder / "document.vxseal");
}

// A seal or a taking-in that a kill ended leaves its document's folder empty, or holding only the
// temporary files of the writes it was making; every other folder and file stays.
TEST(AbandonedDocumentFolders, OnlyEmptyOnesAndThoseHoldingOnlyCutWritesAreRemoved) {
  TempDir dir("vx-registry");
  const fs::path data = dir / "data";
  const fs::path packages = data / "packages";
  const fs::path outside = dir / "outside";
  // A data folder that does not exist yet has nothing to remove, and that is not an error.
  EXPECT_EQ(remove_abandoned_document_folders(data), 0u);

  struct Folder {
    const char* what;
    std::string name;
    std::vector<std::string> files;  // a folder when it ends in "/"
    bool removed;
  };
  // In these cases the name of a cut write is that of the file being written, then ".tmp-" and 12
  // hexadecimal digits. Being empty is not enough for removal: "notes" and the id in capitals are
  // empty too, but are not named as a document's folder.
  const std::vector<Folder> folders = {
      {"empty", id_of(1), {}, true},
      {"cut writes only",
       id_of(2),
       {"document.atoms.tmp-0123456789ab", "document.sealed.pdf.tmp-fedcba987654"},
       true},
      {"a received package", id_of(3), {"document.vxseal"}, false},
      {"a part beside a cut write",
       id_of(4),
       {"document.atoms", "document.sealed.pdf.tmp-0123456789ab"},
       false},
      {"a part alone", id_of(5), {"document.sealed.pdf"}, false},
      {"a folder named as a cut write", id_of(6), {"document.atoms.tmp-0123456789ab/"}, false},
      {"not a document's folder", "notes", {}, false},
      {"an id in capitals", "doc_0123456789ABCDEF", {}, false},
  };
  for (const Folder& f : folders) {
    fs::create_directories(packages / f.name);
    for (const std::string& file : f.files) {
      if (file.ends_with('/'))
        fs::create_directories(packages / f.name / file);
      else
        write_bytes(packages / f.name / file, "x");
    }
  }
  // Links, in a folder's place and in place of a cut write, lead to what is not the program's.
  fs::create_directories(outside / "empty");
  write_bytes(outside / "file", "not the program's");
  // Followed, this link would look like an empty document folder; it has to be judged as a link
  // and stay.
  fs::create_directory_symlink(outside / "empty", packages / id_of(7));
  fs::create_directories(packages / id_of(8));
  // Only a regular file counts as a cut write, so this link keeps its folder from being removed.
  fs::create_symlink(outside / "file", packages / id_of(8) / "document.atoms.tmp-0123456789ab");
  write_bytes(packages / id_of(9), "a file named as a document");

  // Only the folders of ids 1 and 2 go.
  EXPECT_EQ(remove_abandoned_document_folders(data), 2u);
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(fs::exists(packages / f.name), !f.removed);
    if (!f.removed) {
      for (const std::string& file : f.files) EXPECT_TRUE(fs::exists(packages / f.name / file));
    }
  }
  // is_symlink looks at the link itself, so the links and what they lead to are checked
  // separately.
  EXPECT_TRUE(fs::is_symlink(packages / id_of(7)));
  EXPECT_TRUE(fs::is_directory(outside / "empty"));
  EXPECT_TRUE(fs::is_symlink(packages / id_of(8) / "document.atoms.tmp-0123456789ab"));
  EXPECT_EQ(read_text(outside / "file"), "not the program's");
  EXPECT_EQ(read_text(packages / id_of(9)), "a file named as a document");
}

TEST(FindingDocuments, TheFirstEntryOfAnIdIsFoundAndAMissingOneIsNamed) {
  TempDir dir("vx-registry");
  const fs::path data = dir / "data";
  // With no registry file at all the answer is the same as for an id that is not listed.
  EXPECT_EQ(find_local_doc(data, id_of(1)).error(), "로컬 레지스트리에 없는 문서입니다");
  // The list may hold an id twice, here 1 with the labels "a" and "c"; a search returns the
  // earlier entry, "a".
  ASSERT_TRUE(
      save_registry(data, {entry(id_of(1), "a"), entry(id_of(2), "b"), entry(id_of(1), "c")}).ok());
  EXPECT_EQ(find_local_doc(data, id_of(1))->label, "a");
  EXPECT_EQ(find_local_doc(data, id_of(2))->label, "b");
  // Ids are compared exactly, capitals included, and a malformed one is answered as not listed,
  // not as invalid.
  EXPECT_EQ(find_local_doc(data, "DOC_0000000000000002").error(),
            "로컬 레지스트리에 없는 문서입니다");
  EXPECT_EQ(take_local_doc({}, id_of(1)), std::nullopt);
}

TEST(ProcessRegistry, AnswersTheNotReadyTextWithoutABrokerState) {
  const std::string not_ready = "브로커가 아직 초기화되지 않았습니다. 잠시 후 다시 시도하세요.";
  // Without a folder argument even loading can fail, so it returns a result with an error and not
  // a plain list.
  EXPECT_EQ(load_registry().error(), not_ready);
  EXPECT_EQ(save_registry(std::vector<LocalDoc>{}).error(), not_ready);
  EXPECT_EQ(add_sealed_document(entry(id_of(1))).error(), not_ready);
  EXPECT_EQ(add_received_document(entry(id_of(1))).error(), not_ready);
  EXPECT_EQ(find_local_doc(id_of(1)).error(), not_ready);
}

// `dir_` is declared before `sealer_` because the sealer is built from its path, and members are
// initialised in the order of their declaration.
class OpeningDocuments : public ::testing::Test {
 protected:
  TempDir dir_{"vx-registry"};
  testing::DocumentSealer sealer_{dir_ / "data", dir_.path()};
};

TEST_F(OpeningDocuments, AWholeDocumentSealIsNeverParsedAndASelectiveOneGivesItsTaggedText) {
  const testing::SealedDocument full = sealer_.seal_full();
  // Garbage under a DOCX name: a whole-document seal does not look at its sealed part.
  LocalDoc as_docx = full.entry;
  // Only this copy points to the garbage, so full.entry still leads to the real sealed part, whose
  // bytes are compared below.
  as_docx.sealed_path = (dir_ / "cover.docx").string();
  write_bytes(as_docx.sealed_path, "not a docx");
  for (const LocalDoc& doc : {full.entry, as_docx}) {
    const auto opened = open_local_document(doc);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->vault, full.vault);
    EXPECT_EQ(opened->sealed_text, "");
  }
  EXPECT_EQ(open_local_document(full.entry)->sealed_bytes, full.sealed);

  const testing::SealedDocument selective = sealer_.seal_selective();
  const auto opened = open_local_document(selective.entry);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Each tagged value appears as its token in square brackets, in the order of the vault's atoms,
  // and each paragraph ends with a line break.
  EXPECT_EQ(opened->sealed_text, "Account holder: [" + selective.vault.atoms[0].token +
                                     "]\n계좌 [" + selective.vault.atoms[1].token +
                                     "] 입금\nClosing line\n");
  // The sealer lists its documents in the order of sealing. The altered copy was opened without
  // being listed, and opening adds nothing.
  EXPECT_EQ(load_registry(dir_ / "data"), (std::vector<LocalDoc>{full.entry, selective.entry}));
}

TEST_F(OpeningDocuments, AMissingPartIsNamed) {
  const testing::SealedDocument selective = sealer_.seal_selective();
  fs::remove(selective.entry.vault_path);
  EXPECT_EQ(open_local_document(selective.entry).error(),
            "형식 오류: 의미 저장소(sidecar)를 찾을 수 없습니다: " + selective.entry.vault_path +
                " — sidecar 없이 복원은 불가능합니다(설계 §8.3)");
  // Both parts are gone now and the sealed one is named, so it is looked for before the vault.
  fs::remove(selective.entry.sealed_path);
  EXPECT_EQ(open_local_document(selective.entry).error(),
            "봉인 문서를 찾을 수 없습니다: " + selective.entry.sealed_path);

  // A selective sidecar over a part of a kind without text.
  LocalDoc sheet = sealer_.seal_selective().entry;
  const fs::path renamed = fs::path(sheet.sealed_path).replace_extension(".xlsx");
  // The file moves along with the path in the entry; otherwise the answer would be a missing
  // document. Its content is unchanged, so the new extension alone leads to the refusal.
  fs::rename(sheet.sealed_path, renamed);
  sheet.sealed_path = renamed.string();
  EXPECT_EQ(open_local_document(sheet).error(),
            "이 형식은 의미 조각 분석 대신 전체 문서 암호화를 사용합니다");
}

}  // namespace
}  // namespace vantrope::desktop
