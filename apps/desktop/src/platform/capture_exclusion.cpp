/*
 * Answers each call with the same error, switching off included.
 */
#include "platform/capture_exclusion.hpp"

#include <string>

namespace vantrope::desktop {

Result<void> set_capture_exclusion(NativeWindow, bool) {
  return err(std::string(kCaptureExclusionUnsupported));
}

}  // namespace vantrope::desktop
