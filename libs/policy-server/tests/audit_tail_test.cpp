// Reading the newest events of the audit log from its end: the same events as a read of the
// whole log, the newest `limit` of them, over line endings, lines that are no event and lines
// that cross the blocks in which the end is read.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <numeric>

#include "audit_query.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::policy {
namespace {

std::string line(int n, std::string_view document_id = "doc-a", std::size_t detail_size = 8) {
  AuditEvent event;
  event.at = UtcTime::from_unix(1'700'000'000 + n);
  event.event = "fuse_locked";
  event.document_id = std::string(document_id);
  event.device_id = "device_a";
  std::string detail = std::to_string(n);
  detail.resize(std::max(detail.size(), detail_size), '.');
  event.detail = detail;
  std::string text = audit_line(event);
  text.pop_back();  // the line feed, which each case writes itself
  return text;
}

std::vector<std::string> details(const std::vector<AuditEvent>& events) {
  std::vector<std::string> out;
  for (const AuditEvent& event : events)
    out.push_back(event.detail.substr(0, event.detail.find('.')));
  return out;
}

void keep_all(std::vector<AuditEvent>&) {}
constexpr std::size_t kAnyBytes = std::numeric_limits<std::size_t>::max();

TEST(AuditTail, ReadsTheEventsOfTheWholeLogFromItsEnd) {
  std::string many;
  for (int n = 0; n < 3000; ++n) many += line(n, n % 3 == 0 ? "doc-b" : "doc-a") + "\n";
  std::string long_lines;  // each line longer than a block
  for (int n = 0; n < 5; ++n) long_lines += line(n, "doc-a", 150'000) + "\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"LF", line(1) + "\n" + line(2) + "\n" + line(3) + "\n"},
      {"CR LF and a last line without its end", line(1) + "\r\n" + line(2) + "\r\n" + line(3)},
      {"blank, junk and a cut line",
       line(1) + "\n\n{}\n" + line(2) + "\nnot json\n" + line(3) + "\n" + line(4).substr(0, 30)},
      {"a line that is not UTF-8", line(1) + "\n\xff" + line(2) + "\n" + line(3) + "\n"},
      {"many lines over many blocks", many},
      {"lines longer than a block", long_lines},
  };
  const vantrope::testing::TempDir folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(folder / std::string(kAuditFile), std::ios::binary | std::ios::trunc) << c.text;
    for (const std::optional<std::string>& document :
         {std::optional<std::string>(), std::optional<std::string>("doc-b")}) {
      // The whole log's events, each line judged alone.
      std::vector<AuditEvent> expected;
      std::size_t start = 0;
      while (start < c.text.size()) {
        const std::size_t end = std::min(c.text.find('\n', start), c.text.size());
        for (AuditEvent& e : read_audit_text(c.text.substr(start, end - start), document))
          expected.push_back(std::move(e));
        start = end + 1;
      }
      EXPECT_EQ(details(read_audit_tail(folder.path(), document, 1'000'000, kAnyBytes, keep_all)),
                details(expected));
      for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
        const std::size_t kept = std::min(limit, expected.size());
        const std::vector<AuditEvent> newest(expected.end() - static_cast<std::ptrdiff_t>(kept),
                                             expected.end());
        EXPECT_EQ(details(read_audit_tail(folder.path(), document, limit, kAnyBytes, keep_all)),
                  details(newest))
            << "limit " << limit;
      }
    }
  }
}

TEST(AuditTail, WhatKeepLeavesOutCountsNotTowardTheLimit) {
  const vantrope::testing::TempDir folder;
  std::string text;
  for (int n = 0; n < 5000; ++n) text += line(n) + "\n";
  std::ofstream(folder / std::string(kAuditFile), std::ios::binary) << text;
  // Only every hundredth event is kept: the reader goes on back until it has ten.
  const auto every_hundredth = [](std::vector<AuditEvent>& block) {
    std::erase_if(block, [](const AuditEvent& e) { return std::stoi(e.detail) % 100 != 0; });
  };
  EXPECT_EQ(details(read_audit_tail(folder.path(), std::nullopt, 10, kAnyBytes, every_hundredth)),
            (std::vector<std::string>{"4000", "4100", "4200", "4300", "4400", "4500", "4600",
                                      "4700", "4800", "4900"}));
  EXPECT_TRUE(
      read_audit_tail(folder.path() / "missing", std::nullopt, 10, kAnyBytes, keep_all).empty());
}

// Long lines among short ones: an answer holds the newest events whose lines fit its bytes, and
// stops at the first that does not, so it never skips an event for an older one.
TEST(AuditTail, TheNewestEventsWhoseLinesFitTheBytes) {
  const vantrope::testing::TempDir folder;
  const std::size_t sizes[] = {10, 300'000, 10, 10, 200'000, 10, 10};
  std::vector<std::size_t> line_bytes;  // each line as the log holds it, with its line feed
  std::string text;
  for (std::size_t n = 0; n < std::size(sizes); ++n) {
    const std::string one = line(static_cast<int>(n), "doc-a", sizes[n]) + "\n";
    line_bytes.push_back(one.size());
    text += one;
  }
  std::ofstream(folder / std::string(kAuditFile), std::ios::binary) << text;
  const std::size_t count = std::size(sizes);
  for (std::size_t newest = 0; newest <= count; ++newest) {
    SCOPED_TRACE(newest);
    const std::size_t fit = std::accumulate(line_bytes.end() - static_cast<std::ptrdiff_t>(newest),
                                            line_bytes.end(), std::size_t{0});
    std::vector<std::string> expected;
    for (std::size_t n = count - newest; n < count; ++n) expected.push_back(std::to_string(n));
    EXPECT_EQ(details(read_audit_tail(folder.path(), std::nullopt, 100, fit, keep_all)), expected);
    if (newest == 0) continue;
    expected.erase(expected.begin());
    EXPECT_EQ(details(read_audit_tail(folder.path(), std::nullopt, 100, fit - 1, keep_all)),
              expected);
  }
}

}  // namespace
}  // namespace vantrope::policy
