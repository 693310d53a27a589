// The built-in cloud policy server. Its address is fixed when the program is built and cannot
// be changed at run time: received packages are trusted only when they name it.
#pragma once

#include <string_view>

namespace vantrope::desktop {

// The base URL, without a trailing "/".
std::string_view cloud_base_url();

}  // namespace vantrope::desktop
