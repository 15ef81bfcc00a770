// Plain text from HTML error pages, so that server messages stay readable.
#pragma once

#include <string>
#include <string_view>

namespace rz::http {

// The text between tags; BR, end of P, DIV and TR become line breaks; scripts, buttons and what
// follows the end of the document are dropped; a few named entities are decoded. A text without
// "<" comes back unchanged.
std::string HtmlToText(std::string_view html);

// Decodes the named entities of the extractor's table; any other entity is dropped.
std::string DecodeHtmlEntities(std::string_view text);

}  // namespace rz::http
