/*
 * Turns an error's kind into the user's text by joining a fixed prefix to the message, or to the
 * page number for a missing page.
 */
#include "vantrope/seal-view/view_error.hpp"

#include "texts.hpp"

namespace vantrope::view {

std::string ViewError::display() const {
  switch (kind) {
    case ViewErrorKind::Engine:
      return std::string(texts::kEnginePrefix) + message;
    case ViewErrorKind::Open:
      return std::string(texts::kOpenPrefix) + message;
    case ViewErrorKind::PageNotFound:
      return std::string(texts::kPagePrefix) + std::to_string(page) +
             std::string(texts::kPageSuffix);
    case ViewErrorKind::Render:
      return std::string(texts::kRenderPrefix) + message;
    case ViewErrorKind::Encode:
      return std::string(texts::kEncodePrefix) + message;
  }
  // Reached when `kind` matches none of the cases; the message then stands without a prefix.
  return message;
}

}  // namespace vantrope::view
