// What the page is allowed to do, in one place: the content security policy sent with every
// page file, and the global object under which the shell injects the command bridge. The
// test-only servers that serve the page send the same policy.
#pragma once

#include <string_view>

namespace vantrope::desktop {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data: sealview: http://sealview.localhost; "
    "style-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
    "object-src 'none'; frame-src 'none'";

// The page calls window.vantrope.invoke(name, args): a promise of the JSON answer, rejected with
// the error text.
inline constexpr std::string_view kBridgeGlobal = "vantrope";

}  // namespace vantrope::desktop
