// The user's identity, from the environment and uname.
#include "common/host_identity.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "common/fork_safety.h"

namespace rz {

// LOGNAME is tried before USER, and a variable set to an empty value counts as unset, so the
// search moves on to the next one.
std::string GetCurrentUserName() {
  for (const char* variable : {"LOGNAME", "USER"})
    if (const char* value = std::getenv(variable); value && *value) return value;
  return std::string();
}

std::string GetDnsDomain() {
  utsname names{};
  // When uname fails, the domain is empty, so GetUserAtDomain falls back to the bare user name.
  if (uname(&names) != 0) return std::string();
  std::string_view node = names.nodename;
  size_t dot = node.find('.');
  // Everything after the first dot, at most 255 characters: a node name of "host.lab.local" gives
  // "lab.local", and one with no dot gives "".
  return dot == std::string_view::npos ? std::string() : std::string(node.substr(dot + 1, 255));
}

std::string GetUserAtDomain() {
  std::string domain = GetDnsDomain();
  return domain.empty() ? GetCurrentUserName() : GetCurrentUserName() + "@" + domain;
}

namespace {

constinit ForkSafeLazy<std::string> language;

}  // namespace

const std::string& DefaultLanguage() {
  return language.Get([] {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
      if (const char* value = std::getenv(variable); value && *value) return std::string(value).substr(0, 2);
    return std::string();
  });
}

}  // namespace rz
