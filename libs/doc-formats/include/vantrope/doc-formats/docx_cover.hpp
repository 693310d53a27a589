// Two DOCX documents made from a few texts: the locked cover that stands in a package for a
// DOCX sealed as a whole, and the sample service contract. Both are the same bytes on every
// call for the same input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vantrope/doc-formats/error.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::formats {

// A document part with one plain paragraph per text, each text escaped.
std::string paragraphs_to_document_xml(const std::vector<std::string>& paragraphs);

// The three-entry package: content types, package relationships, the document part.
CoreResult<Bytes> write_minimal_docx(std::string_view document_xml);

// The notice that the content is encrypted, with the document id; nothing of the source.
CoreResult<Bytes> build_locked_docx(std::string_view document_id);

// The made-up Korean service contract offered as a sample document.
CoreResult<Bytes> build_sample_docx();

}  // namespace vantrope::formats
