/*
 * Checks the rule for document ids from both sides: ids from the random generator must pass, and
 * near misses or path tricks must not. The yes-or-no test and the one that returns an error are
 * called on the same input, so they cannot drift apart.
 */
#include "vantrope/seal-core/document_id.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vantrope/seal-core/crypto.hpp"

namespace vantrope::core {
namespace {

TEST(DocumentIdTest, EveryIdTheSealMakesPasses) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_id("doc");
    EXPECT_TRUE(is_document_id(id)) << id;
    EXPECT_TRUE(check_document_id(id).ok());
  }
}

TEST(DocumentIdTest, AnythingThatCouldLeaveItsFolderOrPathSegmentIsRefused) {
  using namespace std::string_literals;
  // Many entries keep the right length of 20 characters, so only the check on each character can
  // refuse them. The s suffix keeps embedded NUL bytes, which a plain C string would drop.
  for (const std::string& id : {
           ""s,
           "."s,
           ".."s,
           "doc_"s,
           "doc_0123456789abcde"s,    // one digit short
           "doc_0123456789abcdef0"s,  // one digit more
           "doc_0123456789ABCDEF"s,   // upper case
           "DOC_0123456789abcdef"s,
           "sess_0123456789abcdef"s,
           "doc-0123456789abcdef"s,
           "doc_0123456789abcdeg"s,
           "doc_../../../../etc/x"s,
           "../doc_0123456789abcdef"s,
           "doc_0123456789ab/def"s,
           "doc_0123456789ab\\def"s,
           "doc_0123456789abcd.."s,
           "doc_0123456789abc%2f"s,
           "doc_0123456789abcde\n"s,
           " doc_0123456789abcdef"s,
           "doc_0123456789abcde\0"s,
           "doc_0123456789abcdef\0"s,
           "doc_0123456789abcd\xc3\xa9"s,
       }) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_document_id(id));
    // The message is the same for every kind of defect.
    EXPECT_EQ(check_document_id(id).error(),
              "문서 ID가 올바르지 않습니다(doc_ 뒤에 소문자 16진수 16자리여야 합니다)");
  }
}

}  // namespace
}  // namespace vantrope::core
