// Texts turned into package names, file names and server names.
#pragma once

#include <string>
#include <string_view>

namespace rz {

// Accented Latin letters (UTF-8 lead bytes C3 and C5) replaced by ASCII letters; with
// expandLigatures Æ æ ß Œ œ become AE ae ss OE oe, else they stay. Stops at a zero byte.
std::string RemoveAccents(std::string_view text, bool expandLigatures);

// Accents removed, blank to "~", # * , / : ? \ | to "_", only - . 0-9 = A-Z _ a-z ~ kept.
std::string MakeValidPackageName(std::string_view text);

// ".." to "_", control bytes and / \ | : < > * ? ; ` " DEL dropped, then trimmed.
std::string SanitizeFileName(std::string_view text);

// The parts of a URL these names use; `valid` is false for a text that is not a URL.
struct UrlParts {
  bool valid = false;
  std::string scheme;
  std::string server;
  std::string port;     // the scheme's default (80, 443) when the URL names none
  std::string address;  // after the "/" that follows server and port, without that "/"
  std::string AddressWithoutQuery() const;
};
UrlParts ParseUrl(std::string_view url);

std::string UrlToFileName(std::string_view url);  // raises "invalid URL: <url>"
std::string UrlToServerName(std::string_view url);
std::string UrlHost(std::string_view url);

}  // namespace rz
