// The template search order (user folder, local overrides, product templates; the language
// variant first within each folder) and the partials loaded from it.
#include "templates/template_files.h"

#include "common/base_dir.h"
#include "common/files.h"
#include "common/host_identity.h"
#include "common/fork_safety.h"
#include "common/paths.h"
#include "templates/template_helpers.h"

namespace rz::templates {
namespace {

// Templates and partials are small texts; anything bigger is not one.
constexpr uint64_t kTemplateReadLimit = uint64_t{16} << 20;
constexpr std::string_view kPartialExtensions[] = {".css", ".html", ".png", ".jpg", ".json", ".txt"};

// The extension of a file name with its dot, or empty.
std::string_view ExtensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

std::string_view WithoutExtension(std::string_view name) { return name.substr(0, name.size() - ExtensionOf(name).size()); }

// index.html with the language fr is index.fr.html; an empty language gives index..html.
std::string LanguageVariant(std::string_view name, std::string_view language) {
  std::string_view extension = ExtensionOf(name);
  return std::string(WithoutExtension(name)) + "." + std::string(language) + std::string(extension);
}

// True when the text, joined into a path, stays below the folder it is joined to.
bool StaysInside(std::string_view part) {
  if (!part.empty() && part.front() == '/') return false;
  size_t start = 0;
  while (start <= part.size()) {
    size_t end = part.find('/', start);
    if (end == std::string_view::npos) end = part.size();
    if (part.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string FindTemplateFile(std::string_view name, std::string_view appName, std::string_view subDir,
                             std::vector<std::string>* candidates, bool useDefault, bool onlyExisting) {
  if (!StaysInside(name) || !StaysInside(appName) || !StaysInside(subDir)) return {};
  std::string app = appName.empty() ? ApplicationName() : std::string(appName);
  std::string base = GetBaseDir();
  const std::string& language = DefaultLanguage();
  std::string variant = LanguageVariant(name, language);
  const std::string folders[] = {MakePath({GetUserAppDir(app), "templates", subDir}),
                                 MakePath({base, "custom_templates", subDir}), MakePath({base, "templates", subDir})};
  std::string found;
  auto consider = [&](const std::string& path) {
    bool exists = FileExists(path);
    if (candidates && (exists || !onlyExisting)) candidates->push_back(path);
    if (exists && found.empty()) found = path;
    return exists && !candidates;
  };
  for (const std::string& folder : folders) {
    if (consider(MakePath({folder, variant})) || consider(MakePath({folder, name}))) return found;
  }
  if (useDefault && found.empty() && WithoutExtension(name) != "default") {
    std::string extension(ExtensionOf(name));
    if (consider(MakePath({folders[2], "default." + language + extension})) ||
        consider(MakePath({folders[2], "default" + extension})))
      return found;
  }
  return found;
}

std::vector<std::string> LoadTemplatePartials(text::MustachePartials& partials, std::string_view appName) {
  std::vector<std::string> loaded;
  std::string folder = MakePath({GetBaseDir(), "templates", "partials"});
  for (const std::string& fileName : FindFiles(folder, "*", false, false)) {
    std::string_view extension = ExtensionOf(fileName);
    bool known = false;
    for (std::string_view allowed : kPartialExtensions) known = known || extension == allowed;
    if (!known || !ExtensionOf(WithoutExtension(fileName)).empty()) continue;
    std::string path = FindTemplateFile(fileName, appName, "partials", nullptr, false, false);
    if (path.empty()) continue;
    partials[fileName] = FileToString(path, kTemplateReadLimit);
    loaded.push_back(std::move(path));
  }
  return loaded;
}

namespace {

text::MustacheTemplateCache& ParsedTemplates() {
  static constinit ForkSafeLazy<text::MustacheTemplateCache> cache;
  return cache.Get();
}

// Renders with the partials of the template folders and the helper set; `render` gets the
// parsed template and the options.
template <class Render>
void RenderWithPartials(std::string_view templateText, text::MustacheOptions options, std::string_view appName,
                        Render&& render) {
  std::shared_ptr<const text::MustacheTemplate> parsed = ParsedTemplates().Get(templateText);
  // Partials are read from their folders on every rendering that includes one, so that an edited
  // file is seen at once; a template that includes none reads no file.
  text::MustachePartials partials;
  if (parsed->UsesPartials()) LoadTemplatePartials(partials, appName);
  options.partials = &partials;
  options.helpers = &TemplateHelpers();
  options.cache = &ParsedTemplates();
  render(*parsed, options);
}

}  // namespace

std::string RenderMustache(std::string_view templateText, const Variant& data, bool htmlEscape,
                           std::string_view appName) {
  std::string out;
  RenderWithPartials(templateText, {.htmlEscape = htmlEscape}, appName,
                     [&](const text::MustacheTemplate& parsed, const text::MustacheOptions& options) { parsed.RenderInto(out, data, options); });
  return out;
}

void RenderMustacheInto(std::string& out, std::string_view templateText, text::MustacheSource& source, const void* data,
                        bool htmlEscape, std::string_view appName) {
  RenderWithPartials(templateText, {.htmlEscape = htmlEscape}, appName,
                     [&](const text::MustacheTemplate& parsed, const text::MustacheOptions& options) {
                       parsed.RenderInto(out, source, data, options);
                     });
}

std::string RenderMustacheText(std::string_view templateText, const Variant& data, std::string_view appName) {
  std::string out;
  RenderWithPartials(templateText, {.plainText = true}, appName,
                     [&](const text::MustacheTemplate& parsed, const text::MustacheOptions& options) { parsed.RenderInto(out, data, options); });
  return out;
}

}  // namespace rz::templates
