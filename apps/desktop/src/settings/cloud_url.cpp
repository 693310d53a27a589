/*
 * Fixes the cloud server's address at compile time; the build stops if the address is undefined,
 * empty or ends in a slash.
 */
#include "settings/cloud_url.hpp"

#ifndef VANTROPE_CLOUD_URL
#error "VANTROPE_CLOUD_URL must be defined by the build"
#endif

namespace vantrope::desktop {

namespace {
constexpr std::string_view kCloudBaseUrl = VANTROPE_CLOUD_URL;
static_assert(!kCloudBaseUrl.empty() && kCloudBaseUrl.back() != '/',
              "VANTROPE_CLOUD_URL is a base URL without a trailing /");
}  // namespace

std::string_view cloud_base_url() { return kCloudBaseUrl; }

}  // namespace vantrope::desktop
