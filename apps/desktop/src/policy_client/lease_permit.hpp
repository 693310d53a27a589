// The check of a lease permit before a view opens a server session or unwraps the server's key
// share: the signed lease bytes must carry a valid Ed25519 signature of this device's policy
// server and name this document, this device and the purpose, and must not have expired. Only
// the signed bytes count; the answer's plain `lease` object is not looked at.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"
#include "vantrope/support/time.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kPermitEncoding = "허가증 인코딩 오류";
inline constexpr std::string_view kPermitSignatureEncoding = "허가증 서명 인코딩 오류";
inline constexpr std::string_view kServerKeyEncoding = "서버 공개키 오류";
inline constexpr std::string_view kServerKeyLength = "서버 공개키 길이 오류";
inline constexpr std::string_view kServerKeyInvalid = "서버 공개키 파싱 실패";
inline constexpr std::string_view kSignatureLength = "서명 길이 오류";
inline constexpr std::string_view kPermitForged = "허가증 서명 검증 실패 — 위조된 허가증입니다";
inline constexpr std::string_view kPermitUnreadable = "허가증 파싱 실패";
inline constexpr std::string_view kPermitOtherDocument = "허가증의 문서 ID가 일치하지 않습니다";
inline constexpr std::string_view kPermitOtherDevice = "허가증이 이 장치에 발급되지 않았습니다";
inline constexpr std::string_view kPermitOtherPurpose = "허가증 목적이 일치하지 않습니다";
inline constexpr std::string_view kPermitExpiryUnreadable = "허가증 만료 시각 파싱 실패";
inline constexpr std::string_view kPermitExpired = "허가증이 만료되었습니다";

// Whether 32 bytes encode a point of the Ed25519 curve (RFC 8032 section 5.1.3): y below the
// field prime and x recoverable with the given sign. OpenSSL takes any 32 bytes as a key.
bool is_ed25519_point(ByteView encoded);

// Checks the lease answer's `lease_bytes_b64` and `signature_b64` against the server key (standard
// base64 of 32 bytes) and the expected document, purpose, device and time; answers the lease
// parsed from the signed bytes, or the text of the first check that fails.
Result<nlohmann::json> verify_lease_permit(const nlohmann::json& lease_answer,
                                           std::string_view document_id, std::string_view purpose,
                                           std::string_view server_pubkey_b64,
                                           std::string_view device_id, UtcTime now);

}  // namespace vantrope::desktop
