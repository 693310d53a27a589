// The two schemes the web view serves from this process: the page's own, answered from the
// embedded files with the content security policy, and "sealview", answered with the secure
// viewer's page images.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/page_files.hpp"

namespace vantrope::desktop {

// Registers both on `context` and marks them secure. `page_files` must outlive the context.
void register_uri_schemes(WebKitWebContext* context, PageFileTable page_files);

}  // namespace vantrope::desktop
