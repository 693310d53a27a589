// The cloud server's own texts, beside those it shares with the embedded server
// (vantrope/policy-server/messages.hpp). Kept in one place so that each is written once.
#pragma once

#include <string_view>

namespace vantrope::cloud::msg {

// Start-up.
inline constexpr std::string_view kUsage =
    "usage: vantrope-cloud-server --folder DIR [--listen ADDR:PORT] [--threads N]";
inline constexpr std::string_view kNoDefaultListen =
    "기본 주소가 http://주소:포트 형식이 아니므로 --listen을 지정해야 합니다";
// The two examples show the forms: an IPv4 loopback address with its port, and an IPv6 one, whose
// brackets keep the port apart from the address.
inline constexpr std::string_view kBadListen =
    "--listen에는 루프백 주소와 포트(예: 127.0.0.2:48780, [::1]:48780)를 지정해야 합니다";

// Signed requests.
inline constexpr std::string_view kNonceMissing = "요청 nonce가 없거나 형식이 잘못되었습니다";
inline constexpr std::string_view kNonceReused = "이미 사용된 요청 nonce입니다";
inline constexpr std::string_view kDeviceRevoked = "철회된 장치입니다";

// Workspaces and roles.
inline constexpr std::string_view kNotMember = "이 기기가 참여한 워크스페이스가 아닙니다";
// Answers a device whose member record has revoked_at set. Claiming and joining give it before
// they look at the limits of the code or token.
inline constexpr std::string_view kRevokedInWorkspace = "이 워크스페이스에서 철회된 장치입니다";
inline constexpr std::string_view kMembersOnly = "워크스페이스 구성원만 할 수 있는 동작입니다";
inline constexpr std::string_view kNoDocumentAccess = "이 기기에 허용되지 않은 문서입니다";
inline constexpr std::string_view kOwnDevice = "자기 장치는 철회할 수 없습니다";
// Only for a device with no member record in the workspace; one revoked before still has its
// record and does not get this text.
inline constexpr std::string_view kNotWorkspaceDevice = "이 워크스페이스의 장치가 아닙니다";
inline constexpr std::string_view kUnknownRole = "역할(role)은 admin 또는 member여야 합니다";
inline constexpr std::string_view kNoWorkspace = "문서의 워크스페이스를 찾을 수 없습니다";

// Enrolment tokens and invitation codes.
inline constexpr std::string_view kInvalidToken = "유효하지 않은 등록 토큰 또는 초대 코드입니다";
inline constexpr std::string_view kInvalidEnrollment = "유효하지 않은 등록 토큰입니다";
inline constexpr std::string_view kInvalidInvitation = "유효하지 않은 초대 코드입니다";
inline constexpr std::string_view kTokenRevoked = "철회된 등록 토큰입니다";
inline constexpr std::string_view kTokenExpired = "만료된 등록 토큰입니다";
inline constexpr std::string_view kTokenUsedUp = "등록 토큰의 사용 횟수를 모두 썼습니다";
inline constexpr std::string_view kCodeRevoked = "철회된 초대 코드입니다";
inline constexpr std::string_view kCodeExpired = "만료된 초대 코드입니다";
inline constexpr std::string_view kCodeUsedUp = "초대 코드의 사용 횟수를 모두 썼습니다";
// The code exists but was made for another document than the one in the request's path.
inline constexpr std::string_view kCodeOtherDocument = "이 문서의 초대 코드가 아닙니다";
inline constexpr std::string_view kMaxUsesZero = "max_uses는 1 이상이어야 합니다";
inline constexpr std::string_view kHoursZero = "유효 기간(시간)은 1 이상이어야 합니다";
inline constexpr std::string_view kHoursRange = "유효 기간이 표현할 수 있는 범위를 벗어났습니다";

// Access given by an invitation.
inline constexpr std::string_view kAccessExpired = "열람 기간이 끝났습니다";
inline constexpr std::string_view kViewsUsedUp = "열람 횟수를 모두 썼습니다";

}  // namespace vantrope::cloud::msg
