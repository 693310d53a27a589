// The formats report the sealing core's error, so that every layer above shows both alike.
#pragma once

#include "vantrope/seal-core/error.hpp"

namespace vantrope::formats {

using core::CoreError;
using core::CoreErrorKind;
using core::CoreResult;

}  // namespace vantrope::formats
