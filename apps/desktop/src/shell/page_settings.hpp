// The web view's settings of the window: scripts on, the clipboard open to them, no windows of
// their own, no file access across origins. The browser tests' WebKitGTK host builds its view
// with the same, so that the page is tested as the window shows it.
#pragma once

#include <webkit2/webkit2.h>

namespace vantrope::desktop {

// A new settings object; the caller owns the reference.
inline WebKitSettings* new_page_settings(bool developer_tools) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, developer_tools);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  return settings;
}

}  // namespace vantrope::desktop
