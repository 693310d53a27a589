// CoreError: the error of the sealing core and the document formats. Every layer above shows
// it through `display()`, so the kind prefixes are part of the user interface.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope::core {

// The order is fixed: callers and stored texts rely on it.
enum class CoreErrorKind : std::uint8_t {
  Io = 0,             // reading or writing a file, or reading a ZIP entry
  Zip = 1,            // opening a ZIP container, a missing entry, adding or finishing
  Format = 2,         // malformed or unsupported input
  Tampered = 3,       // authentication or integrity failure
  Crypto = 4,         // a key or parameter of the wrong shape, a wrong pass phrase
  Serialization = 5,  // writing or reading a record as JSON
};

// The display prefix of a kind, its final space included.
std::string_view core_error_prefix(CoreErrorKind kind);

class CoreError {
 public:
  CoreError() = default;
  CoreError(CoreErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  // `detail` is the payload's own display text: the message for Format, Tampered and Crypto,
  // the library's or the operating system's description for Io, Zip and Serialization.
  static CoreError io(std::string detail) { return {CoreErrorKind::Io, std::move(detail)}; }
  // An operating-system error number, described the system's way.
  static CoreError io_errno(int errnum);
  static CoreError zip(std::string detail) { return {CoreErrorKind::Zip, std::move(detail)}; }
  static CoreError format(std::string message) {
    return {CoreErrorKind::Format, std::move(message)};
  }
  static CoreError tampered(std::string message) {
    return {CoreErrorKind::Tampered, std::move(message)};
  }
  static CoreError crypto(std::string message) {
    return {CoreErrorKind::Crypto, std::move(message)};
  }
  static CoreError serialization(std::string detail) {
    return {CoreErrorKind::Serialization, std::move(detail)};
  }

  CoreErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // Prefix of the kind followed directly by the payload's text.
  std::string display() const;

  bool operator==(const CoreError&) const = default;

 private:
  CoreErrorKind kind_ = CoreErrorKind::Io;
  std::string detail_;
};

std::ostream& operator<<(std::ostream& out, const CoreError& error);

template <class T>
using CoreResult = Result<T, CoreError>;

}  // namespace vantrope::core
