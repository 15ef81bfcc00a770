// Command-line options of the host process, read from /proc so that any host program works.
#include "common/cmdline.h"

#include <fstream>
#include <iterator>

namespace rz {
namespace {

// Strips one pair of quotes only when both ends are a quote: "\"a b\"" gives "a b", and a lone
// quote gives "".
std::string WithoutSurroundingQuotes(std::string value) {
  if (!value.empty() && value.front() == '"' && value.back() == '"')
    return value.size() == 1 ? std::string() : value.substr(1, value.size() - 2);
  return value;
}

// The name must be followed at once by "=": "--keyfile=x" does not match "key", and "--key" with
// no "=" matches nothing.
bool MatchesLongForm(std::string_view argument, std::string_view longName) {
  std::string_view rest;
  if (argument.starts_with("--"))
    rest = argument.substr(2);
  else if (argument.starts_with("/"))
    rest = argument.substr(1);
  else
    return false;
  return rest.size() > longName.size() && rest.starts_with(longName) && rest[longName.size()] == '=';
}

}  // namespace

// The arguments are NUL-separated, so an empty argument still becomes an empty string.
std::vector<std::string> ProcessArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    arguments.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  // Drops the program name, which comes first.
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

std::string GetCmdParam(std::string_view longName, std::string_view shortName, std::string_view defaultValue) {
  return GetCmdParam(ProcessArguments(), longName, shortName, defaultValue);
}

std::string GetCmdParam(const std::vector<std::string>& arguments, std::string_view longName,
                        std::string_view shortName, std::string_view defaultValue) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    // Arguments are scanned in order and the first one that matches in either form wins.
    if (!longName.empty() && MatchesLongForm(argument, longName))
      return WithoutSurroundingQuotes(std::string(argument.substr(argument.find('=') + 1)));
    // The short form takes "-" only: on Linux "/" opens every absolute path, and "/local/app.py"
    // must not read as the option "l" with the value "ocal/app.py".
    if (!shortName.empty() && argument.size() > shortName.size() && argument[0] == '-' &&
        argument.substr(1, shortName.size()) == shortName) {
      // A bare "-k" takes the next argument as its value, even one that starts with "-"; as the
      // last argument it gives the default.
      if (argument.size() == shortName.size() + 1)
        return i + 1 < arguments.size() ? arguments[i + 1] : std::string(defaultValue);
      // A value glued to the short name: with short name "k", "-kfile" gives "file" and "-keep"
      // gives "eep".
      return WithoutSurroundingQuotes(std::string(argument.substr(shortName.size() + 1)));
    }
  }
  return std::string(defaultValue);
}

}  // namespace rz
