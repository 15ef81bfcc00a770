// Template files: the folders searched for a template and its language variant, and the partial
// templates every rendering can include.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/values/variant.h"
#include "text/mustache.h"

namespace rz::templates {

// The path of the first existing candidate for `name`, empty when none exists. With `candidates`
// every candidate that exists is appended, and every one that does not as well unless
// onlyExisting; the search then runs through all of them. A name, application name or sub-folder
// that would leave the template folders (an absolute name, a ".." level) finds nothing.
std::string FindTemplateFile(std::string_view name, std::string_view appName, std::string_view subDir,
                             std::vector<std::string>* candidates, bool useDefault, bool onlyExisting);

// Registers every partial file of <base>/templates/partials under its file name, with the content
// of the file the template search finds for it (a user or local override wins). Returns the paths.
std::vector<std::string> LoadTemplatePartials(text::MustachePartials& partials, std::string_view appName);

// Renders with the partials of the template folders and the product's helper set. Parsed
// templates and partials are kept by their text between renderings.
std::string RenderMustache(std::string_view templateText, const Variant& data, bool htmlEscape,
                           std::string_view appName);
// The same over data a source reads in place, appended to `out`.
void RenderMustacheInto(std::string& out, std::string_view templateText, text::MustacheSource& source, const void* data,
                        bool htmlEscape, std::string_view appName);
// The same for a text that is not a page (a command line): no value is HTML-escaped.
std::string RenderMustacheText(std::string_view templateText, const Variant& data, std::string_view appName);

}  // namespace rz::templates
