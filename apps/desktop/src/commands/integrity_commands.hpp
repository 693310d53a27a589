// The integrity commands on the two files the data folder keeps for a registered document, its
// sealed part and its sidecar: the check, which reports a failed document to the policy server
// as tampered, and the tamper simulation, which damages one of the two files so that the effect
// of a damaged copy can be shown.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "broker/broker_state.hpp"
#include "commands/command_arguments.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kTamperModeVault = "vault";
inline constexpr std::string_view kTamperModeDocument = "document";
inline constexpr std::string_view kVaultTampered = "sidecar 암호문 1바이트를 변조했습니다";
inline constexpr std::string_view kDocumentTampered =
    "봉인 문서 XML을 미세하게 수정했습니다(다이제스트 불일치 유도)";
inline constexpr std::string_view kBadTamperMode = "mode는 vault | document";

// {"ok": no reasons, "reasons": [...]}. Reasons are reported, joined, as the tamper report, whose
// outcome is not waited on for the answer's sake: the answer is the same when it fails.
Result<nlohmann::json> verify_integrity(const BrokerSlot& slot, const CommandArguments& args);

// {"detail": the mode's text, "ok": true}. "vault" inverts the first byte of the first sealed
// value's ciphertext, or, for a sidecar without sealed values, of the encrypted document's;
// "document" puts one space after the first "<w:t" of a DOCX sealed part. The server is told
// nothing.
Result<nlohmann::json> simulate_tamper(const BrokerSlot& slot, const CommandArguments& args);

}  // namespace vantrope::desktop
