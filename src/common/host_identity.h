// Who and where we run: the user, the DNS domain and the language.
#pragma once

#include <string>

namespace rz {

std::string GetCurrentUserName();  // $LOGNAME, else $USER, else ""
std::string GetDnsDomain();        // the node name after its first "."
std::string GetUserAtDomain();

// The two-letter language of $LC_ALL, $LC_MESSAGES or $LANG, read once.
const std::string& DefaultLanguage();

}  // namespace rz
