/*
 * Accepts an id only at its exact size, with the fixed prefix followed by nothing but lowercase
 * hex digits; check_document_id turns a refusal into an error result.
 */
#include "vantrope/seal-core/document_id.hpp"

namespace vantrope::core {

bool is_document_id(std::string_view id) {
  if (id.size() != kDocumentIdSize || !id.starts_with(kDocumentIdPrefix)) return false;
  for (const char c : id.substr(kDocumentIdPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<void> check_document_id(std::string_view id) {
  if (!is_document_id(id)) return err(std::string(kInvalidDocumentId));
  return {};
}

}  // namespace vantrope::core
