/*
 * Pins the text a CoreError displays: a table pairs errors of six kinds with the prefix of the
 * kind followed by the unchanged payload, then two kind numbers and one errno conversion are
 * checked.
 */
#include "vantrope/seal-core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vantrope::core {
namespace {

TEST(CoreErrorTest, DisplayIsKindPrefixFollowedByPayload) {
  struct Case {
    CoreError error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {CoreError::io("No such file or directory"), "입출력 오류: No such file or directory"},
      {CoreError::zip("Not a zip archive"), "ZIP 오류: Not a zip archive"},
      {CoreError::format("vault nonce base64 오류"), "형식 오류: vault nonce base64 오류"},
      {CoreError::tampered("복호화 실패: 키·무결성·위치 바인딩 불일치"),
       "무결성 불일치(TAMPERED): 복호화 실패: 키·무결성·위치 바인딩 불일치"},
      {CoreError::crypto("키 조각 길이 불일치"), "암호화 오류: 키 조각 길이 불일치"},
      {CoreError::serialization("missing field `schema`"), "직렬화 오류: missing field `schema`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // A kind inserted between these two without explicit numbers would move the second away from 5.
  EXPECT_EQ(static_cast<int>(CoreErrorKind::Io), 0);
  EXPECT_EQ(static_cast<int>(CoreErrorKind::Serialization), 5);
  // The errno is turned into the system's own message, which then becomes the payload.
  EXPECT_EQ(CoreError::io_errno(ENOENT).display(), "입출력 오류: No such file or directory");
}

}  // namespace
}  // namespace vantrope::core
