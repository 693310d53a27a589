// Exclusion of a window from screen capture. X11 has no such facility, so the call always fails
// with kCaptureExclusionUnsupported and the viewer opens without it.
#pragma once

#include <cstdint>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kCaptureExclusionUnsupported =
    "이 데스크톱 환경에서는 캡처 제외를 지원하지 않습니다";

// The X11 id of a top-level window.
using NativeWindow = std::uint64_t;

Result<void> set_capture_exclusion(NativeWindow window, bool on);

// The window from which the page called a command; the shell gives its native handle, or the
// text of why it cannot.
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  virtual Result<NativeWindow> native_window() const = 0;
};

}  // namespace vantrope::desktop
