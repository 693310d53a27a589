/*
 * Writes a ready-made PDF or DOCX into the samples folder under the broker's data folder.
 * create_sample takes the kind and the broker state first, then makes the folder, and only after
 * that builds the bytes and writes them, so a failure on the way leaves an earlier sample as it
 * was.
 */
#include "commands/sample_documents.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/data_folder.hpp"
#include "registry/local_doc.hpp"
#include "vantrope/doc-formats/docx_cover.hpp"
#include "vantrope/doc-formats/pdf_cover.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::desktop {

std::string sample_file_name(bool pdf, UtcTime now) {
  constexpr std::int64_t kDay = 86400;
  // The second modulo keeps a time before 1970 in range: -1 gives -1, then 86399, which is named
  // 235959.
  const std::int64_t second_of_day = ((now.seconds % kDay) + kDay) % kDay;
  char hhmmss[7];
  std::snprintf(hhmmss, sizeof hhmmss, "%02d%02d%02d", static_cast<int>(second_of_day / 3600),
                static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
  std::string name(pdf ? kSamplePdfStem : kSampleDocxStem);
  name += hhmmss;
  name += pdf ? ".pdf" : ".docx";
  return name;
}

Result<nlohmann::json> create_sample(const BrokerSlot& slot, const CommandArguments& args,
                                     UtcTime now) {
  VX_TRY_ASSIGN(kind, args.optional_text("kind"));
  VX_TRY_ASSIGN(state, slot.get());
  const std::filesystem::path folder = state->data_dir / kSamplesFolder;
  VX_TRY(make_private_dirs(state->data_dir, std::string(kSamplesFolder)));
  const bool pdf = kind && *kind == kSampleKindPdf;
  const std::filesystem::path path = folder / sample_file_name(pdf, now);
  auto bytes = pdf ? formats::build_sample_pdf() : formats::build_sample_docx();
  if (!bytes.ok()) return err(bytes.error().display());
  // The atomic write replaces a sample of the same second whole.
  VX_TRY(write_file_atomic(path, as_text(*bytes)));
  return nlohmann::json(path_text(path));
}

}  // namespace vantrope::desktop
