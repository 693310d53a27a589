// Two one-page PDF files made from nothing in memory: the locked cover that stands in a package
// for a PDF sealed as a whole, and the sample service agreement. Both depend only on their input:
// no date, producer or file identifier is written, so equal input gives equal bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vantrope/doc-formats/error.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::formats {

// The notice that the document is encrypted, naming `document_id` unchanged; nothing of the
// source document.
CoreResult<Bytes> build_locked_pdf(std::string_view document_id);

// The made-up English service agreement offered as a sample document.
CoreResult<Bytes> build_sample_pdf();

// The sample's thirteen hand-broken ASCII lines, in page order.
const std::vector<std::string>& sample_pdf_lines();

}  // namespace vantrope::formats
