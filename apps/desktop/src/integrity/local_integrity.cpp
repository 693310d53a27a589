/*
 * Compares a sealed document with its sidecar in two ways. The check of a registered document
 * reads both files itself, branches on the seal mode and gathers what it finds into a list; the
 * check of a received package works on a manifest, a vault and bytes already in memory, and hands
 * back the digest it computed. A list of issues given to report_tamper is joined into one text,
 * cut to the bound of the report's body and posted to the policy server.
 */
#include "integrity/local_integrity.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "broker/broker_state.hpp"
#include "documents/doc_format.hpp"
#include "mail/mailto.hpp"
#include "policy_client/policy_requests.hpp"
#include "policy_client/sent_texts.hpp"
#include "sealing/selective_seal.hpp"
#include "vantrope/doc-formats/docx_spans.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/document_id.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::desktop {

namespace {

constexpr std::size_t kPackageShareSize = 32;

// An algorithm name other than SHA-256 is not refused here: it selects the HMAC, so a name nobody
// knows gets no issue of its own.
std::string sealed_digest(std::string_view algorithm, ByteView hmac_key, std::string_view bytes) {
  if (algorithm == core::kDigestSha256) return core::sha256_hex(bytes);
  return core::hmac_sha256_hex(hmac_key, as_bytes(bytes));
}

// Decoding alone is not enough: an empty share, or one of 31 bytes, counts as damaged too.
bool package_share_intact(std::string_view share_b64) {
  const auto share = base64_decode(share_b64);
  return share.ok() && share->size() == kPackageShareSize;
}

}  // namespace

std::vector<std::string> verify_sealed_document(const LocalDoc& entry, ByteView hmac_key) {
  const auto sealed = read_file(entry.sealed_path);
  if (!sealed.ok()) return {std::string(kSealedFileMissing)};
  const auto loaded = core::load_vault(entry.vault_path);
  if (!loaded.ok()) return {std::string(kSidecarFault) + loaded.error().display()};
  const core::VaultFile& vault = *loaded;

  std::vector<std::string> issues;
  // A mismatch does not end the check, so one altered file can give several issues.
  if (sealed_digest(vault.digest_algorithm, hmac_key, *sealed) != vault.sealed_document_digest)
    issues.emplace_back(kDigestMismatch);
  if (vault.document_id != entry.document_id) issues.emplace_back(kSidecarIdMismatch);

  if (vault.seal_mode == core::kSealModeFullDocument) {
    // Nothing is decrypted: the check needs no key.
    if (!vault.encrypted_document) issues.emplace_back(kNoDocumentCiphertext);
    if (!package_share_intact(vault.package_key_share_b64))
      issues.emplace_back(kPackageShareDamaged);
    return issues;
  }

  const auto kind = document_format(entry.sealed_path);
  if (!kind.ok()) return {kind.error()};
  const auto text = extract_analysis_text(*kind, as_bytes(*sealed));
  if (!text.ok()) {
    issues.emplace_back(kSealedParseFailed);
    return issues;
  }
  std::vector<std::string> tokens;
  tokens.reserve(vault.atoms.size());
  for (const core::VaultAtom& atom : vault.atoms) tokens.push_back(atom.token);
  const auto locations = formats::locate_tokens(*text, tokens);
  if (!locations.ok()) {
    issues.push_back(locations.error().display());
    return issues;
  }
  // Atoms and locations are paired by index, since the tokens were passed in atom order; the
  // smaller count keeps the index inside both lists.
  const std::size_t count = std::min(vault.atoms.size(), locations->size());
  for (std::size_t i = 0; i < count; ++i) {
    const core::VaultAtom& atom = vault.atoms[i];
    // The binding is computed again from the offset where the token stands now, so a token moved
    // within the text no longer gives the value that the sidecar recorded.
    if (core::location_binding(vault.document_id, atom.token, (*locations)[i].offset) !=
        atom.location_binding)
      issues.push_back(std::string(kBindingMismatchBefore) + atom.token +
                       std::string(kBindingMismatchAfter));
  }
  return issues;
}

Result<std::vector<std::string>> verify_local_document(const LocalDoc& entry) {
  // A broker state that is not ready ends the call here, before a file is read.
  VX_TRY_ASSIGN(state, broker_state());
  return verify_sealed_document(entry, state->org_secret);
}

Result<std::string> check_received_package(const core::PackageManifest& manifest,
                                           const core::VaultFile& vault, ByteView sealed_bytes,
                                           std::string_view expected_base_url) {
  // Only the manifest's URL loses its trailing slashes, so the expected one must be passed without
  // them.
  std::string_view url = manifest.policy_server_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url != expected_base_url) return err(std::string(kUntrustedServer));
  if (vault.document_id != manifest.document_id) return err(std::string(kPackageIdMismatch));
  // Without a package share, recover_document_key would turn to this device's own share.
  if (vault.schema < 2 || vault.package_key_share_b64.empty())
    return err(std::string(kNotDistributable));
  // Another algorithm would need the HMAC key, which this function is not given.
  if (vault.digest_algorithm != core::kDigestSha256) return err(std::string(kLegacyDigest));
  std::string digest = core::sha256_hex(sealed_bytes);
  // The digest must equal both records, so changing the sidecar's or the manifest's alone is
  // noticed.
  if (digest != vault.sealed_document_digest || digest != manifest.sealed_document_digest)
    return err(std::string(kPackageIntegrityFailed));
  return digest;
}

std::string join_issues(const std::vector<std::string>& issues) {
  std::string joined;
  for (std::size_t i = 0; i < issues.size(); ++i) {
    // The separator goes before each issue but the first: "a" and "b" give "a / b", and an empty
    // list gives an empty text.
    if (i > 0) joined += kIssueSeparator;
    joined += issues[i];
  }
  return joined;
}

Result<std::string> tamper_report_path(std::string_view document_id) {
  VX_TRY(core::check_document_id(document_id));
  return "/v1/documents/" + percent_encode(document_id) + "/report-tamper";
}

nlohmann::json tamper_report_body(std::string_view detail) {
  return {{"detail", within_bound(detail, policy::bounds::kTamperDetailChars)}};
}

Result<void> report_tamper(const BrokerState& state, std::string_view document_id,
                           const std::vector<std::string>& issues) {
  VX_TRY_ASSIGN(path, tamper_report_path(document_id));
  (void)policy_post(state, path, tamper_report_body(join_issues(issues)));
  return {};
}

}  // namespace vantrope::desktop
