// The view-only marks of a read-only DOCX copy: a banner paragraph with the viewer's identity
// at the top of the body, a small marker line in every fourth paragraph, and, for a selective
// seal, the sealed values put back in place of their placeholder tags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vantrope/doc-formats/error.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::formats {

// A token without brackets and the sealed value that "[" token "]" stands for.
struct RestorePair {
  std::string token;
  std::string value;
};

// The stamped package; errors of reading the document part pass through, a document part
// without "<w:body>" is refused.
CoreResult<Bytes> watermark_docx(ByteView package, const std::vector<RestorePair>& restore,
                                 std::string_view watermark_text);

}  // namespace vantrope::formats
