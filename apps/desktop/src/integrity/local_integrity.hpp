// The local integrity checks, which compare what lies on disk with what the sidecar records about
// it, with no document key and no policy server: the check of a registered document, which lists
// everything it finds, and the check of a received package before it is kept, which stops at the
// first fault. Also the report of a failed check to the policy server as tampering.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "registry/local_doc.hpp"
#include "vantrope/seal-core/package.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

struct BrokerState;

// Issues of verify_sealed_document.
inline constexpr std::string_view kSealedFileMissing = "봉인 문서 파일이 없습니다";
inline constexpr std::string_view kSidecarFault = "의미 저장소(sidecar) 오류: ";
inline constexpr std::string_view kDigestMismatch =
    "봉인 문서 다이제스트가 의미 저장소와 일치하지 않습니다(문서 또는 sidecar 변조)";
inline constexpr std::string_view kSidecarIdMismatch =
    "의미 저장소의 문서 ID가 일치하지 않습니다(sidecar 교체 의심)";
inline constexpr std::string_view kNoDocumentCiphertext = "전체문서 암호문이 sidecar에 없습니다";
inline constexpr std::string_view kPackageShareDamaged = "배포용 패키지 키 조각이 손상되었습니다";
inline constexpr std::string_view kSealedParseFailed = "봉인 문서 파싱 실패";
inline constexpr std::string_view kBindingMismatchBefore = "토큰 [";
inline constexpr std::string_view kBindingMismatchAfter =
    "]의 위치 바인딩이 불일치합니다(토큰 이동 의심)";

// Failures of check_received_package.
inline constexpr std::string_view kUntrustedServer =
    "신뢰할 수 없는 정책 서버를 가리키는 .vxseal 파일입니다";
inline constexpr std::string_view kPackageIdMismatch =
    ".vxseal manifest와 암호화 저장소의 문서 ID가 다릅니다";
inline constexpr std::string_view kNotDistributable =
    "이 문서는 배포형 봉인 패키지가 아닙니다. 발신자가 최신 앱으로 다시 봉인해야 합니다.";
inline constexpr std::string_view kLegacyDigest =
    "수신 장치에서 검증할 수 없는 구형 다이제스트입니다";
inline constexpr std::string_view kPackageIntegrityFailed =
    ".vxseal 파일의 무결성 검증에 실패했습니다";

// Reasons are joined so in the tamper report and in the viewers' failures.
inline constexpr std::string_view kIssueSeparator = " / ";
inline constexpr std::string_view kTamperedPrefix = "무결성 불일치(TAMPERED): ";

// The sealed file of `entry` against its sidecar; every problem becomes an issue, in the order
// found, and an empty list means intact. `hmac_key` keys the digest of sidecars that do not
// record "sha256" (every caller passes the organisation secret).
std::vector<std::string> verify_sealed_document(const LocalDoc& entry, ByteView hmac_key);

// verify_sealed_document with the organisation secret of the process's broker state; kNotReady
// while none is installed.
Result<std::vector<std::string>> verify_local_document(const LocalDoc& entry);

// The received package's digest (64 lower-case hexadecimal characters), or the text of the first
// failed test: the server it names, the ids, the sidecar's schema and share, the digest
// algorithm, the digests.
Result<std::string> check_received_package(const core::PackageManifest& manifest,
                                           const core::VaultFile& vault, ByteView sealed_bytes,
                                           std::string_view expected_base_url);

// The issues joined by " / ".
std::string join_issues(const std::vector<std::string>& issues);

// "/v1/documents/<id, percent-encoded>/report-tamper", for an id of the form the seal makes only.
Result<std::string> tamper_report_path(std::string_view document_id);

// The body of a tamper report: {"detail": the detail held to the server's bound (within_bound)},
// so that a long list of issues is still reported and the document marked.
nlohmann::json tamper_report_body(std::string_view detail);

// POSTs tamper_report_body of the joined issues as the tamper report and waits for it; the server's
// answer and a failed request are dropped. Fails, with nothing sent, only for an id that cannot
// name the path.
Result<void> report_tamper(const BrokerState& state, std::string_view document_id,
                           const std::vector<std::string>& issues);

}  // namespace vantrope::desktop
