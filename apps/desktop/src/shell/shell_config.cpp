/*
 * Builds the shell's context and the start address, and tests other addresses against the same
 * origin.
 */
#include "shell/shell_config.hpp"

#include <string>

namespace vantrope::desktop {

std::string start_page_uri(const ShellContext& context) {
  return std::string(kPageOrigin) + "/" + std::string(context.window.start_page);
}

bool is_page_origin(std::string_view uri) {
  const std::string prefix = std::string(kPageOrigin);
  if (!uri.starts_with(prefix)) return false;
  const std::string_view rest = uri.substr(prefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

ShellContext build_context(PageFileTable page_files) {
  ShellContext context;
  context.page_files = page_files;
#ifndef NDEBUG
  context.developer_tools = true;
#endif
  return context;
}

}  // namespace vantrope::desktop
