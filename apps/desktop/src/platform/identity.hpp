// The names of this computer and of its user, as the viewer's identity texts and the device
// registration show them.
#pragma once

#include <optional>
#include <string>

namespace vantrope::desktop {

// COMPUTERNAME when it is set and valid UTF-8 (an empty value included); nothing when it is set
// but not text; the host name when it is not set. Callers supply their own fallback text.
std::optional<std::string> computer_name();

// USERNAME in the same way, with the login name from the password database when it is not set.
std::optional<std::string> user_name();

}  // namespace vantrope::desktop
