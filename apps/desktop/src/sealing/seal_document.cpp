#include "sealing/seal_document.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "keys/device_key_share.hpp"
#include "platform/data_folder.hpp"
#include "registry/local_registry.hpp"
#include "sealing/seal_registration.hpp"
#include "sealing/selective_seal.hpp"
#include "settings/cloud_url.hpp"
#include "vantrope/doc-formats/custom_terms.hpp"
#include "vantrope/doc-formats/docx_cover.hpp"
#include "vantrope/doc-formats/docx_spans.hpp"
#include "vantrope/doc-formats/pdf_cover.hpp"
#include "vantrope/policy-server/text_bounds.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/package.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/seal-core/vault_json.hpp"
#include "vantrope/seal-view/compose.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/time.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::desktop {

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) { return utf8::lossy(path.string()); }

template <class T>
Result<T> shown(core::CoreResult<T>&& result) {
  if (!result.ok()) return err(result.error().display());
  return std::move(result).value();
}

// A span is current when the analysis text still holds exactly its text at its offsets.
bool selection_matches(std::string_view analysis, const Selection& s) {
  return s.end <= analysis.size() && s.start <= s.end &&
         utf8::is_char_boundary(analysis, s.start) && utf8::is_char_boundary(analysis, s.end) &&
         analysis.substr(s.start, s.end - s.start) == s.text;
}

// The stand-in of a whole-document seal.
Result<Bytes> whole_document_entry(DocFormat kind, std::string_view document_id) {
  switch (format_info(kind).stand_in) {
    case SealedStandIn::LockedDocx:
      return shown(formats::build_locked_docx(document_id));
    case SealedStandIn::LockedPdf:
      return shown(formats::build_locked_pdf(document_id));
    case SealedStandIn::LockText:
      break;
  }
  return to_bytes(lock_text(document_id, kind));
}

// What this attempt has made, taken back in reverse order unless the seal succeeds. Only what
// the attempt itself created is touched: an earlier package beside the source stays as it is.
class Attempt {
 public:
  Attempt(const DeviceKeyShares& shares, fs::path data_dir, std::string document_id)
      : shares_(shares), data_dir_(std::move(data_dir)), document_id_(std::move(document_id)) {}
  // The shares are kept by reference until the attempt ends: never a temporary.
  Attempt(const DeviceKeyShares&& shares, fs::path data_dir, std::string document_id) = delete;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() {
    if (!succeeded_) undo();
  }

  // Makes the parts folder; remembered only when this call created it.
  Result<void> make_parts_folder(const fs::path& folder) {
    std::error_code ec;
    const bool existed = fs::exists(folder, ec);
    VX_TRY(make_private_dirs(data_dir_, folder.lexically_relative(data_dir_)));
    if (!existed) parts_folder_ = folder;
    return {};
  }
  void stored_share(std::string where) { share_store_ = std::move(where); }
  void placed_package(fs::path where) { package_ = std::move(where); }
  void listed() { listed_ = true; }
  void succeeded() { succeeded_ = true; }

 private:
  void undo() {
    std::error_code ec;
    if (listed_) {
      (void)update_registry(data_dir_, [this](std::vector<LocalDoc>& entries) -> Result<void> {
        std::erase_if(entries, [this](const LocalDoc& e) { return e.document_id == document_id_; });
        return {};
      });
    }
    if (package_) fs::remove(*package_, ec);
    if (share_store_) (void)shares_.remove_device_key_share(document_id_, *share_store_);
    if (parts_folder_) fs::remove_all(*parts_folder_, ec);
  }

  const DeviceKeyShares& shares_;
  fs::path data_dir_;
  std::string document_id_;
  std::optional<fs::path> parts_folder_;
  std::optional<std::string> share_store_;
  std::optional<fs::path> package_;
  bool listed_ = false;
  bool succeeded_ = false;
};

}  // namespace

std::string default_label(std::string_view document_id) {
  return std::string(kDefaultLabelPrefix) + std::string(document_id.substr(4, 8));
}

std::string lock_text(std::string_view document_id, DocFormat kind) {
  return std::string(kLockTextFirstLine) + "\nDOCUMENT=" + std::string(document_id) +
         "\nFORMAT=" + std::string(extension(kind)) + "\n";
}

fs::path package_path_for(const fs::path& source, std::size_t number) {
  const fs::path name = source.filename();
  const bool has_name = !name.empty() && name != "." && name != "..";
  std::string stem = has_name ? text_of(name.stem()) : std::string(kStemWithoutName);
  if (number > 1) stem += "-" + std::to_string(number);
  return source.parent_path() /
         (std::string(kPackageNamePrefix) + stem + std::string(kPackageExtension));
}

Result<SealResult> Sealer::seal_document(const SealArguments& args) const {
  // Readiness, kind and mode, before anything is read.
  VX_TRY_ASSIGN(state, slot_.get());
  VX_TRY_ASSIGN(kind, document_format(args.path));
  const bool selective = format_info(kind).selective_seal && args.mode == kSelectiveMode;
  if (selective && args.selections.empty()) return err(std::string(kNoSelections));
  // A label that the server would refuse at registration, when all the work is done, is refused
  // first.
  if (args.label && !utf8::trim(*args.label).empty() &&
      utf8::scalar_count(*args.label) > policy::bounds::kLabelChars)
    return err(std::string(kLabelTooLongPrefix) + std::to_string(policy::bounds::kLabelChars) +
               std::string(kLabelTooLongSuffix));
  static const std::vector<Selection> kNone;
  const std::vector<Selection>& given = selective ? args.selections : kNone;

  // The source and, for a selective seal, selections that still match it.
  const fs::path source_path(args.path);
  auto source_text = read_file(source_path);
  if (!source_text.ok()) return err(std::string(kSourceUnreadable) + source_text.error());
  const std::string source_bytes = std::move(source_text).value();
  const ByteView source = as_bytes(source_bytes);
  if (selective) {
    VX_TRY_ASSIGN(analysis, extract_analysis_text(kind, source));
    for (const Selection& s : given)
      if (!selection_matches(analysis, s)) return err(std::string(kStaleSelections));
  }

  // Id, label, key, and one token and span per selection in order of their start.
  const std::string document_id = core::random_id("doc");
  const std::string label =
      args.label && !utf8::trim(*args.label).empty() ? *args.label : default_label(document_id);
  const core::SecretKey document_key = core::random_secret_key();
  std::vector<const Selection*> sorted;
  for (const Selection& s : given) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Selection* a, const Selection* b) { return a->start < b->start; });
  std::vector<formats::SealSpan> spans;
  std::vector<std::string> tokens;
  for (const Selection* s : sorted) {
    std::string token = core::new_token();
    spans.push_back({s->start, s->end, "[" + token + "]"});
    tokens.push_back(std::move(token));
  }

  // The sealed entry.
  Bytes sealed;
  std::string seal_mode(core::kSealModeFullDocument);
  std::optional<std::string> fallback_reason;
  if (!selective) {
    VX_TRY_ASSIGN(stand_in, whole_document_entry(kind, document_id));
    sealed = std::move(stand_in);
    fallback_reason = std::string(extension(kind)) + std::string(kWholeDocumentReason);
  } else if (auto tagged = seal_selective(kind, source, spans); tagged.ok()) {
    sealed = std::move(tagged).value();
    seal_mode = std::string(core::kSealModeSelective);
  } else if (kind == DocFormat::Pdf) {
    VX_TRY_ASSIGN(cover, shown(formats::build_locked_pdf(document_id)));
    sealed = std::move(cover);
    fallback_reason = tagged.error();
  } else {
    return err(tagged.error());
  }
  const bool whole = seal_mode == core::kSealModeFullDocument;

  // The chosen values, the residue gate and, for a selective seal, the sealed text.
  std::vector<std::string> values;
  std::vector<std::string> risks;
  for (const Selection* s : sorted) {
    values.push_back(s->text);
    risks.push_back(s->risk);
  }
  if (selective) VX_TRY(residue_gate(kind, sealed, values));
  std::string sealed_text;
  std::vector<std::string> warnings;
  if (!whole) {
    VX_TRY_ASSIGN(text, extract_analysis_text(kind, sealed));
    sealed_text = std::move(text);
    warnings = formats::residual_value_warnings(sealed_text, values);
  }

  // Where everything goes.
  const fs::path package_path = package_path_for(source_path);
  VX_TRY_ASSIGN(files, document_files(state->data_dir, document_id, kind));
  const DeviceKeyShares shares(credentials_, slot_);
  Attempt attempt(shares, state->data_dir, document_id);
  VX_TRY(attempt.make_parts_folder(files.folder));

  // Digest, token places, groups and the sealed values.
  const std::string digest = core::sha256_hex(sealed);
  std::vector<formats::TokenLocation> locations;
  if (!whole) {
    VX_TRY_ASSIGN(found, shown(formats::locate_tokens(sealed_text, tokens)));
    locations = std::move(found);
  }
  const std::vector<std::uint32_t> groups = document_groups(risks);
  std::vector<core::VaultAtom> atoms;
  const std::size_t atom_total = std::min({sorted.size(), tokens.size(), locations.size()});
  for (std::size_t i = 0; i < atom_total; ++i) {
    const Selection& s = *sorted[i];
    const std::uint32_t group = risk_group(s.risk);
    const std::string binding = core::location_binding(document_id, tokens[i], locations[i].offset);
    atoms.push_back(core::encrypt_atom(document_key.view(), document_id, digest, tokens[i],
                                       s.atom_type, group, s.risk, s.text, binding));
  }

  // The key split; the package share travels in the sidecar and stays on this device.
  const core::KeyShares key_shares = core::split_key(document_key.view());

  // For a whole-document seal, the rendition and what travels encrypted beside it.
  core::VaultFile vault;
  vault.render_fidelity = std::string(fidelity_text(RenderFidelity::Native));
  std::optional<std::string> notice_code;
  if (whole) {
    // A PDF source is encrypted where it lies; other kinds through their converted copy.
    PdfRendition rendition;
    ByteView pdf;
    if (kind == DocFormat::Pdf) {
      VX_TRY_ASSIGN(own, pdf_as_own_rendition(source));
      pdf = own;
    } else {
      auto converted = convert_to_pdf(extension(kind), source, conversion_);
      if (!converted.ok()) return err(std::move(converted).error());
      rendition = std::move(converted).value();
      pdf = rendition.pdf;
    }
    vault.render_fidelity = std::string(fidelity_text(rendition.fidelity));
    notice_code = rendition.notice_code;
    vault.encrypted_document =
        core::encrypt_document(document_key, document_id, digest, core::kMediaTypePdf, pdf);
    if (!rendition.lines.empty()) {
      const std::string index = view::composed_lines_json(rendition.lines);
      vault.encrypted_text_index = core::encrypt_document(
          document_key, document_id, digest, core::kMediaTypeTextIndex, as_bytes(index));
    }
    if (args.policy.native_edit_allowed)
      vault.encrypted_original =
          core::encrypt_document(document_key, document_id, digest, media_type(kind), source);
  }

  // The sidecar.
  const std::string created_at = format_rfc3339(UtcTime::now(), Fraction::Auto, Zone::PlusZero);
  vault.schema = 2;
  vault.document_id = document_id;
  vault.sealed_document_digest = digest;
  vault.created_at = created_at;
  vault.atoms = std::move(atoms);
  vault.digest_algorithm = std::string(core::kDigestSha256);
  vault.seal_mode = seal_mode;
  vault.package_key_share_b64 = base64_encode(key_shares.share_a);
  const std::size_t atom_count = whole ? 1 : vault.atoms.size();
  const std::string render_fidelity = vault.render_fidelity;
  // Its long base64 texts are written and compressed from the vault itself, never copied.
  VX_TRY_ASSIGN(sidecar, shown(core::vault_to_pretty_json_pieces(vault)));

  // The parts are written while the package is compressed: separate files, and their flushes
  // wait on the disk while the compression keeps the processors busy.
  const auto write_parts = [&]() -> Result<void> {
    VX_TRY(write_file_atomic(files.sealed, as_text(sealed)));
    VX_TRY_ASSIGN(staged, stage_file(files.vault, sidecar.pieces()));
    return commit_staged(staged);
  };
  std::future<Result<void>> parts_written;
  try {
    parts_written = std::async(std::launch::async, write_parts);
  } catch (const std::system_error&) {
    // No thread to spare: the parts are written below, before the package.
  }
  core::PackageManifest manifest;
  manifest.document_id = document_id;
  manifest.label = label;
  const fs::path file_name = source_path.filename();
  manifest.original_file_name =
      file_name.empty() ? "document." + std::string(extension(kind)) : text_of(file_name);
  manifest.original_extension = std::string(extension(kind));
  manifest.sealed_entry = core::sealed_entry_name(extension(kind));
  manifest.policy_server_url = std::string(cloud_base_url());
  manifest.created_at = created_at;
  manifest.seal_mode = seal_mode;
  manifest.sealed_document_digest = digest;
  // The package goes to a temporary name beside its first choice while the parts may still be
  // written; a failure of either removes that file again.
  auto package = shown(core::stage_package(package_path, manifest, sealed, sidecar.pieces()));
  VX_TRY(parts_written.valid() ? parts_written.get() : write_parts());
  if (!package.ok()) return err(std::move(package).error());
  sidecar = core::PiecedText();
  vault = core::VaultFile();

  // The device share.
  VX_TRY_ASSIGN(device_key_store, shares.store_device_key_share(document_id, key_shares.share_a));
  attempt.stored_share(device_key_store);

  // Registration, the package in place under a name no other file holds, the registry entry,
  // then the invitation.
  VX_TRY(register_document(*state,
                           {document_id, label, digest, key_shares.share_b, groups, args.policy}));
  VX_TRY_ASSIGN(placed,
                commit_staged_as_new(
                    *package, [&](std::size_t i) { return package_path_for(source_path, i + 1); },
                    kPackageNames));
  attempt.placed_package(placed);
  LocalDoc entry;
  entry.document_id = document_id;
  entry.label = label;
  entry.file_name = file_name.empty() ? std::string() : text_of(file_name);
  entry.sealed_path = text_of(files.sealed);
  entry.vault_path = text_of(files.vault);
  entry.package_path = text_of(placed);
  entry.created_at = UtcTime::now();
  entry.atom_count = atom_count;
  entry.groups = groups;
  VX_TRY(add_sealed_document(state->data_dir, std::move(entry)));
  attempt.listed();
  attempt.succeeded();
  nlohmann::json invitation = request_invitation(*state, document_id, args.share);

  // The answer.
  SealResult result;
  result.atom_count = atom_count;
  result.conversion_notice_code = notice_code;
  result.device_key_store = std::move(device_key_store);
  result.digest = digest;
  result.document_id = document_id;
  result.fallback_reason = std::move(fallback_reason);
  result.format = std::string(extension(kind));
  result.groups = groups;
  result.invitation = std::move(invitation);
  result.label = label;
  result.package_path = text_of(placed);
  result.render_fidelity = render_fidelity;
  result.seal_mode = seal_mode;
  result.warnings = std::move(warnings);
  return result;
}

Result<SealResult> seal_document(const SealArguments& args) {
  return Sealer(process_broker_slot(), credential_access()).seal_document(args);
}

}  // namespace vantrope::desktop
