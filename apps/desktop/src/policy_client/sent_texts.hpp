// Texts that the desktop has the policy server keep, held to the server's bound for each
// (vantrope/policy-server/text_bounds.hpp), which refuses the whole request past it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vantrope/policy-server/text_bounds.hpp"

namespace vantrope::desktop {

// The text when it has at most `max_chars` characters; else its first max_chars - 1 characters
// and "…", so that what is sent still shows it was cut. `text` must be valid UTF-8.
std::string within_bound(std::string_view text, std::size_t max_chars);

}  // namespace vantrope::desktop
