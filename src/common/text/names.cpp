// Name sanitising: byte-level passes that never grow their input beyond what the rules add.
#include "common/text/names.h"

#include <algorithm>
#include <array>

#include "common/exceptions.h"
#include "common/text/ascii.h"

namespace rz {
namespace {

// Replacements for U+00C0..U+00FF (second byte 0x80..0xBF after 0xC3); "" keeps the character,
// a two-letter text is a ligature expanded only on request.
constexpr std::array<const char*, 64> kLatin1Supplement = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",  //
    "D", "N", "O", "O", "O", "O", "O",  "",  "O", "U", "U", "U", "U", "Y", "P", "ss",  //
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",  //
    "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "p", "y",
};

// Replacements for the second byte after the lead 0xC5. Only the listed characters change; ""
// keeps both bytes.
const char* LatinExtendedA(unsigned char second) {
  switch (second) {
    case 0x92: return "OE";
    case 0x93: return "oe";
    case 0xA0: return "S";
    case 0xA1: return "s";
    case 0xB8: return "Y";
    case 0xBD: return "Z";
    case 0xBE: return "z";
    default: return "";
  }
}

// Counts continuation bytes and leads from 0xF8 up as 1, so the loop in RemoveAccents always
// advances.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 1;
}

}  // namespace

// Stops at the first NUL byte. ASCII and stray continuation bytes below 0xC0 are copied one at a
// time.
std::string RemoveAccents(std::string_view text, bool expandLigatures) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead == 0) break;
    if (lead < 0xC0) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // The pair is handled here only when a second byte exists; a 0xC3 or 0xC5 lead at the very end
    // takes the generic path below.
    bool twoByte = (lead == 0xC3 || lead == 0xC5) && i + 1 < text.size();
    auto second = twoByte ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (twoByte && second >= 0x80 && second < 0xC0) {
      // "é" is C3 A9, index 0x29, which gives "e"; "Æ" (index 6) gives "AE", a ligature, so its
      // bytes are kept unless expandLigatures is set.
      const char* replacement = lead == 0xC3 ? kLatin1Supplement[second - 0x80] : LatinExtendedA(second);
      bool ligature = replacement[0] && replacement[1];
      if (replacement[0] && (!ligature || expandLigatures))
        out += replacement;
      else
        out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (twoByte) {  // no continuation byte: both bytes are copied as they are
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    // Other sequences are copied whole, clipped at the end of the text so that a truncated one is
    // not read past.
    size_t length = std::min(SequenceLength(lead), text.size() - i);
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// Ligatures stay as bytes after RemoveAccents and are then dropped here as non-ASCII. A blank
// becomes "~", separators become "_", and other characters are dropped: "Café: a/b" gives
// "Cafe_~a_b".
std::string MakeValidPackageName(std::string_view text) {
  std::string plain = RemoveAccents(text, false);
  std::string out;
  out.reserve(plain.size());
  for (char c : plain) {
    bool kept = IsAsciiAlnum(c) || c == '-' || c == '.' || c == '=' || c == '_' || c == '~';
    if (c == ' ')
      out += '~';
    else if (std::string_view("#*,/:?\\|").find(c) != std::string_view::npos)
      out += '_';
    else if (kept)
      out += c;
  }
  return out;
}

// Each ".." pair becomes one "_" and both dots are consumed, so "..." gives "_.". Control bytes
// and the listed characters are dropped, and bytes up to the blank are then trimmed from both
// ends.
std::string SanitizeFileName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && i + 1 < text.size() && text[i + 1] == '.') {
      out += '_';
      ++i;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 0x7f || std::string_view("/\\|:<>*?;`\"").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    out += static_cast<char>(c);
  }
  return std::string(TrimAscii(out, TrimSet::BlanksAndControls));
}

// Cuts at the first "?", and only when there is none, at the first "#"; "a#b?c" keeps "a#b".
std::string UrlParts::AddressWithoutQuery() const {
  size_t cut = address.find('?');
  if (cut == std::string::npos) cut = address.find('#');
  return address.substr(0, cut);
}

// Without "://" the scheme is "http". The address is everything after the first "/", without that
// slash, and any user part up to the last "@" is dropped.
UrlParts ParseUrl(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  size_t schemeEnd = rest.find("://");
  if (schemeEnd != std::string_view::npos) {
    parts.scheme = LowerAscii(rest.substr(0, schemeEnd));
    rest.remove_prefix(schemeEnd + 3);
  } else {
    parts.scheme = "http";
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parts.address = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The port colon is the last one, except for a bracketed IPv6 server, where the search starts
  // after "]". A missing "]" leaves parts invalid, and the server keeps its brackets.
  size_t colon = authority.rfind(':');
  if (!authority.empty() && authority.front() == '[') {  // [IPv6]:port
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return parts;
    colon = authority.find(':', close);
  }
  if (colon != std::string_view::npos) {
    parts.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    // An empty or non-numeric port leaves valid false even though port is already filled.
    if (parts.port.empty() || parts.port.find_first_not_of("0123456789") != std::string::npos) return parts;
  } else {
    // Any scheme other than https or wss gets "80".
    parts.port = parts.scheme == "https" || parts.scheme == "wss" ? "443" : "80";
  }
  parts.server = std::string(authority);
  parts.valid = !parts.server.empty() && parts.server.find_first_of(" \t\r\n") == std::string::npos;
  return parts;
}

std::string UrlToFileName(std::string_view url) {
  UrlParts parts = ParseUrl(url);
  if (!parts.valid) throw EPelkException("invalid URL: " + std::string(url));
  std::string joined = parts.server + "-";
  if (parts.port != "80" && parts.port != "443") joined += parts.port + "-";
  joined += parts.AddressWithoutQuery();
  return SanitizeFileName(MakeValidPackageName(joined));
}

std::string UrlToServerName(std::string_view url) {
  UrlParts parts = ParseUrl(url);
  if (!parts.valid) return std::string(url);
  std::string address = parts.AddressWithoutQuery();
  if (address.empty()) return parts.server;
  for (char& c : address)
    if (c == '/') c = '_';
  return parts.server + "_" + address;
}

// Returns "" when the URL is invalid; brackets around an IPv6 server are kept.
std::string UrlHost(std::string_view url) {
  UrlParts parts = ParseUrl(url);
  return parts.valid ? parts.server : std::string();
}

}  // namespace rz
