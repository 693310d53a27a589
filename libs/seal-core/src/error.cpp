/*
 * Builds the text of an error as a prefix chosen by its kind followed by its detail; the stream
 * operator prints that same text, and io_errno takes the detail from the system's message for the
 * number.
 */
#include "vantrope/seal-core/error.hpp"

#include <cstring>
#include <ostream>

namespace vantrope::core {

std::string_view core_error_prefix(CoreErrorKind kind) {
  switch (kind) {
    case CoreErrorKind::Io:
      return "입출력 오류: ";
    case CoreErrorKind::Zip:
      return "ZIP 오류: ";
    case CoreErrorKind::Format:
      return "형식 오류: ";
    case CoreErrorKind::Tampered:
      return "무결성 불일치(TAMPERED): ";
    case CoreErrorKind::Crypto:
      return "암호화 오류: ";
    case CoreErrorKind::Serialization:
      return "직렬화 오류: ";
  }
  // Reached only by a value matching no case, whose detail is then shown without a prefix.
  return "";
}

CoreError CoreError::io_errno(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return io(text);
}

std::string CoreError::display() const {
  std::string out(core_error_prefix(kind_));
  out += detail_;
  return out;
}

std::ostream& operator<<(std::ostream& out, const CoreError& error) {
  return out << error.display();
}

}  // namespace vantrope::core
