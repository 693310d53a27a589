// The large-buffer helpers of the support library, under the names the core uses.
#pragma once

#include "vantrope/support/large_buffer.hpp"

namespace vantrope::core::detail {

using vantrope::advise_huge_pages;
using vantrope::kHugePage;
using vantrope::populate_pages;
using vantrope::size_large_buffer;

}  // namespace vantrope::core::detail
