// The page engine's error: five kinds, each shown to the user through its Korean display text.
#pragma once

#include <cstdint>
#include <string>

namespace vantrope::view {

enum class ViewErrorKind : std::uint8_t { Engine, Open, PageNotFound, Render, Encode };

struct ViewError {
  ViewErrorKind kind = ViewErrorKind::Render;
  std::string message;     // every kind but PageNotFound
  std::uint16_t page = 0;  // PageNotFound: the index exactly as the caller passed it

  static ViewError engine(std::string message) {
    return {ViewErrorKind::Engine, std::move(message), 0};
  }
  static ViewError open(std::string message) {
    return {ViewErrorKind::Open, std::move(message), 0};
  }
  static ViewError page_not_found(std::uint16_t index) {
    return {ViewErrorKind::PageNotFound, {}, index};
  }
  static ViewError render(std::string message) {
    return {ViewErrorKind::Render, std::move(message), 0};
  }
  static ViewError encode(std::string message) {
    return {ViewErrorKind::Encode, std::move(message), 0};
  }

  // The text every caller shows to the user.
  std::string display() const;

  bool operator==(const ViewError&) const = default;
};

}  // namespace vantrope::view
