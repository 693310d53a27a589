// The server's own texts: every refusal message of the handlers and the middleware, and the
// start-up failures. Kept in one place so that each text is written once, byte for byte.
#pragma once

#include <string_view>

namespace vantrope::policy::msg {

// Start-up.
inline constexpr std::string_view kKeyLength = "서명 키 길이 오류";
inline constexpr std::string_view kKeySave = "서명 키 저장 실패";
inline constexpr std::string_view kKeyRead = "서명 키 읽기 실패";
inline constexpr std::string_view kStoreKeep = "읽을 수 없는 저장소 파일을 보존하지 못했습니다";
inline constexpr std::string_view kFolderInUse =
    "정책 서버 폴더를 다른 정책 서버가 사용하고 있습니다";
inline constexpr std::string_view kFolderLock = "정책 서버 폴더를 잠그지 못했습니다";
inline constexpr std::string_view kServeFailed = "정책 서버 실행 실패(이미 실행 중일 수 있음): ";

// A request that found no room: too many bodies are being received at once.
inline constexpr std::string_view kBusy =
    "서버가 지금은 요청을 받을 수 없습니다. 잠시 후 다시 시도하세요";

// A change that could not be written to disk.
inline constexpr std::string_view kSaveFailed = "변경 내용을 저장하지 못했습니다";

// Signatures and callers.
inline constexpr std::string_view kSignatureRequired = "요청 서명이 필요합니다";
inline constexpr std::string_view kUnknownDevice = "알 수 없는 장치";
inline constexpr std::string_view kSignatureMismatch = "요청 서명 검증 실패";
inline constexpr std::string_view kStaleTimestamp = "요청 타임스탬프가 유효 창을 벗어났습니다";
inline constexpr std::string_view kAuthFailed = "장치 인증 실패";
inline constexpr std::string_view kAdminRequired = "관리자 권한이 필요한 동작입니다";

// Documents.
inline constexpr std::string_view kAlreadyRegistered = "이미 등록된 문서입니다";
inline constexpr std::string_view kNoDocument = "문서 없음";
inline constexpr std::string_view kKeyAlreadyDestroyed = "이미 키가 폐기된 문서입니다";
inline constexpr std::string_view kUnlockRefused =
    "Human-only 정책에서는 저장 시 잠금을 해제할 수 없습니다. 사람 열람 허가증을 요청하세요.";

// Leases.
inline constexpr std::string_view kUnregisteredDocument = "등록되지 않은 문서";
inline constexpr std::string_view kRevoked = "관리자가 철회한 문서입니다(REVOKED).";
inline constexpr std::string_view kSessionOpen = "다른 세션이 열려 있습니다.";
inline constexpr std::string_view kTampered = "무결성 불일치가 보고된 문서입니다(TAMPERED).";
inline constexpr std::string_view kDestroyedKey =
    "서버 키 조각이 영구 폐기되었습니다(DESTROYED_KEY). 복원이 불가능합니다.";
inline constexpr std::string_view kAiPurpose =
    "Human-only 정책: AI 처리 목적의 키 복원은 허용되지 않습니다.";
inline constexpr std::string_view kUnknownPurpose = "알 수 없는 purpose";
inline constexpr std::string_view kHumanViewDenied = "정책상 사람 열람이 허용되지 않습니다.";
inline constexpr std::string_view kStateDenies = "현재 상태에서 사람 열람이 불가합니다.";
inline constexpr std::string_view kNoKeyShare = "서버 키 조각이 존재하지 않습니다";
inline constexpr std::string_view kKeyShareDamaged = "키 조각 손상";
inline constexpr std::string_view kSigningFailed = "서명 실패";
// A lease whose end is no representable time.
inline constexpr std::string_view kLeaseSecondsRange =
    "허가증 유효 기간이 표현할 수 있는 범위를 벗어났습니다";

// check_lease.
inline constexpr std::string_view kUnknownLease = "알 수 없는 허가증";
inline constexpr std::string_view kLeaseNotForCaller =
    "허가증이 이 문서·장치에 발급되지 않았습니다";
inline constexpr std::string_view kLeasePurpose = "허가증 목적이 일치하지 않습니다";
inline constexpr std::string_view kLeaseWindow = "허가증이 만료되었거나 아직 유효하지 않습니다";
inline constexpr std::string_view kLeaseUsed = "허가증이 이미 사용되었습니다(재생 공격 방지)";

// Sessions: the opening refusal is "상태 " + state + "에서 세션을 열 수 없습니다".
inline constexpr std::string_view kOpenStatePrefix = "상태 ";
inline constexpr std::string_view kOpenStateSuffix = "에서 세션을 열 수 없습니다";
inline constexpr std::string_view kSessionIdTaken = "이미 사용 중인 세션 ID입니다";
inline constexpr std::string_view kUnknownSession = "알 수 없는 세션";
inline constexpr std::string_view kSessionClosed = "이미 닫힌 세션";
inline constexpr std::string_view kSessionNotOpen = "열려 있는 세션이 아닙니다";

// AI sessions.
inline constexpr std::string_view kNotOpenAiSession = "열려 있는 AI 세션이 아닙니다";
inline constexpr std::string_view kSessionLeaseMismatch = "세션과 허가증이 일치하지 않습니다";
// "점진적 의미 공개 위반: 기록된 체크포인트 그룹 " + G + " ≠ 주장한 전달 그룹 " + D.
inline constexpr std::string_view kDisclosurePrefix =
    "점진적 의미 공개 위반: 기록된 체크포인트 그룹 ";
inline constexpr std::string_view kDisclosureMiddle = " ≠ 주장한 전달 그룹 ";

// Key destruction: "확인 문구가 일치하지 않습니다. '" + phrase + "'를 입력해야 합니다.".
inline constexpr std::string_view kDestroyPhrase = "영구 폐기";
inline constexpr std::string_view kConfirmPrefix = "확인 문구가 일치하지 않습니다. '";
inline constexpr std::string_view kConfirmSuffix = "'를 입력해야 합니다.";

}  // namespace vantrope::policy::msg
