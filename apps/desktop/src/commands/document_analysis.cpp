/*
 * Runs its checks in a fixed order and stops at the first that fails: the path argument, the
 * document's format, a readable file, a non-empty file and, for formats that can be sealed
 * selectively, text without traces of an earlier seal. Only then does it build the answer.
 */
#include "commands/document_analysis.hpp"

#include <re2/re2.h>

#include "commands/command_arguments.hpp"
#include "documents/doc_format.hpp"
#include "sealing/seal_document.hpp"
#include "sealing/selective_seal.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/files.hpp"
#include "viewer/sealed_segments.hpp"

namespace vantrope::desktop {

namespace {

// One trace is enough: a placeholder match anywhere in the text, not just as the whole of it, or
// the cover's heading.
bool already_sealed(std::string_view text) {
  return RE2::PartialMatch(text, placeholder_regex()) ||
         text.find(kSealedMarker) != std::string_view::npos;
}

}  // namespace

Result<nlohmann::json> analyze_document(const CommandArguments& args) {
  VX_TRY_ASSIGN(path, args.text("path"));
  VX_TRY_ASSIGN(kind, document_format(path));
  auto bytes = read_file(path);
  if (!bytes.ok()) return err(std::string(kSourceUnreadable) + bytes.error());
  if (bytes->empty()) return err(std::string(kEmptyDocument));
  if (format_info(kind).selective_seal) {
    // A text that cannot be extracted only skips the text checks.
    const auto text = extract_analysis_text(kind, as_bytes(*bytes));
    if (text.ok() && already_sealed(*text)) return err(std::string(kAlreadySealed));
  }
  nlohmann::json answer = nlohmann::json::object();
  // On success this must stay a string: the "analyze_document" row reads it back to warm the
  // converter.
  answer["format"] = std::string(extension(kind));
  answer["full_document"] = true;
  answer["path"] = path;
  answer["source_bytes"] = bytes->size();
  return answer;
}

}  // namespace vantrope::desktop
