// The JSON text of a package manifest: every key required, read strictly, written pretty.
#pragma once

#include <string>
#include <string_view>

#include "vantrope/seal-core/error.hpp"
#include "vantrope/seal-core/package.hpp"

namespace vantrope::core {

// Serialization with the reader's description on any fault; values are not checked here.
CoreResult<PackageManifest> manifest_from_json(std::string_view text);

// Two-space indent, keys in declared order, no line break after the closing brace.
CoreResult<std::string> manifest_to_pretty_json(const PackageManifest& manifest);

}  // namespace vantrope::core
