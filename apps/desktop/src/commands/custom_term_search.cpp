/*
 * Finds a typed term in a document's extracted text and answers the matches as JSON. Each step
 * ends the search with its own error, and the format is checked before the file is read, so a
 * format without selective sealing is refused first.
 */
#include "commands/custom_term_search.hpp"

#include "commands/command_arguments.hpp"
#include "documents/doc_format.hpp"
#include "sealing/seal_document.hpp"
#include "sealing/selective_seal.hpp"
#include "vantrope/doc-formats/custom_terms.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::desktop {

Result<nlohmann::json> find_custom_candidates(const CommandArguments& args) {
  VX_TRY_ASSIGN(path, args.text("path"));
  VX_TRY_ASSIGN(query, args.text("query"));
  VX_TRY_ASSIGN(kind, document_format(path));
  if (!format_info(kind).selective_seal) return err(std::string(kNoTermSearch));
  auto bytes = read_file(path);
  if (!bytes.ok()) return err(std::string(kSourceUnreadable) + bytes.error());
  // The search runs on this extracted text, so a candidate's start and end are positions in it,
  // not in the file's own bytes.
  VX_TRY_ASSIGN(text, extract_analysis_text(kind, as_bytes(*bytes)));

  // Made an array from the start, so a term with no match answers an empty list rather than null.
  nlohmann::json candidates = nlohmann::json::array();
  for (const formats::CustomCandidate& c : formats::find_custom_terms(text, query)) {
    nlohmann::json item = nlohmann::json::object();  // keys sorted as they are written
    item["id"] = c.id;
    item["atom_type"] = c.atom_type;
    item["text"] = c.text;
    item["start"] = c.start;
    item["end"] = c.end;
    item["context"] = c.context;
    item["risk"] = c.risk;
    item["source"] = c.source;
    candidates.push_back(std::move(item));
  }
  return nlohmann::json{{"candidates", std::move(candidates)}};
}

}  // namespace vantrope::desktop
