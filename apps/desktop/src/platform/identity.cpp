#include "platform/identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "vantrope/support/utf8.hpp"

namespace vantrope::desktop {

namespace {

// A variable that is set counts even when it is not text: it then names nothing, and the host's
// own name is not put in its place.
std::optional<std::optional<std::string>> text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  if (!utf8::is_valid(value)) return std::optional<std::string>();
  return std::optional<std::string>(value);
}

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !utf8::is_valid(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> login_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr || !utf8::is_valid(found->pw_name))
    return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace

std::optional<std::string> computer_name() {
  if (auto value = text_variable("COMPUTERNAME")) return *value;
  return host_name();
}

std::optional<std::string> user_name() {
  if (auto value = text_variable("USERNAME")) return *value;
  return login_name();
}

}  // namespace vantrope::desktop
