// The package model's attributes: defaults in control order, typed reads and writes, the
// control text and the other text forms.
#include "packages/package.h"

#include <limits>

#include "common/dates/dates.h"
#include "common/fork_safety.h"
#include "common/text/ascii.h"
#include "common/text/string_array.h"
#include "common/text/text_shape.h"
#include "common/values/json_writer.h"
#include "packages/control_records.h"

namespace rz::packages {

// Head names in control order; GetControlAttributeNames puts them first, so every control text
// starts with package, version, architecture, section and priority.
const std::vector<std::string>& ControlHeadAttributes() {
  static constinit ForkSafeLazy<const std::vector<std::string>> names;
  return names.Get([] { return std::vector<std::string>{"package", "version", "architecture", "section", "priority"}; });
}

// The 34 body names, placed after the head names in the combined control order.
const std::vector<std::string>& ControlBodyAttributes() {
  static constinit ForkSafeLazy<const std::vector<std::string>> names;
  return names.Get([] { return std::vector<std::string>{
      "name",           "categories",     "maintainer",       "description",    "depends",
      "conflicts",      "maturity",       "locale",           "target_os",      "min_pelk_version",
      "sources",        "installed_size", "impacted_process", "description_fr", "description_pl",
      "description_de", "description_es", "description_pt",   "description_it", "description_nl",
      "description_ru", "audit_schedule", "editor",           "keywords",       "licence",
      "homepage",       "package_uuid",   "valid_from",       "valid_until",    "forced_install_on",
      "changelog",      "min_os_version", "max_os_version",   "icon_sha256sum"}; });
}

// "signature" is among these names but is left out of GetControlAttributeNames; AsControlText
// appends it after every other name, so it always comes last in a control text.
const std::vector<std::string>& ControlSignatureAttributes() {
  static constinit ForkSafeLazy<const std::vector<std::string>> names;
  return names.Get([] { return std::vector<std::string>{"signer", "signer_fingerprint", "signature", "signature_date", "signed_attributes"}; });
}

// Written into the control text only when AsControlText is asked for repository attributes; they
// come between the control names and "signature".
const std::vector<std::string>& RepositoryOnlyAttributes() {
  static constinit ForkSafeLazy<const std::vector<std::string>> names;
  return names.Get([] { return std::vector<std::string>{"filename", "size", "md5sum"}; });
}

// 5 head names + 34 body names + 4 signature names = 43. SetDefaultAttributes gives each of them
// an empty text, so a freshly created package holds all 43.
const std::vector<std::string>& GetControlAttributeNames() {
  static constinit ForkSafeLazy<const std::vector<std::string>> names;
  return names.Get([] {
    std::vector<std::string> all = ControlHeadAttributes();
    all.insert(all.end(), ControlBodyAttributes().begin(), ControlBodyAttributes().end());
    for (const std::string& name : ControlSignatureAttributes())
      if (name != "signature") all.push_back(name);
    return all;
  });
}

// HasValidArchitecture compares each listed item to these names exactly, with case mattering.
const std::vector<std::string>& ValidArchitectures() {
  static constinit ForkSafeLazy<const std::vector<std::string>> names;
  return names.Get([] { return std::vector<std::string>{"armhf", "arm", "x86", "arm64", "x64", "all"}; });
}

// Indexed by PackageScript: Setup (0) is setup.py and UpdatePackage (1) is update_package.py,
// matching the slots of scripts_.
const std::array<std::string, 2>& PackageScriptFileNames() {
  static constinit ForkSafeLazy<const std::array<std::string, 2>> names;
  return names.Get([] { return std::array<std::string, 2>{"setup.py", "update_package.py"}; });
}

PelkPackage::PelkPackage() : attributes_(JsonDoc::NewObject()) {}

// Writes through attributes_.Set rather than SetAttribute, so the new package starts with
// IsModified() false and keeps even an empty package name as an empty text.
PelkPackagePtr PelkPackage::Create(std::string_view package, std::string_view version, std::string_view section) {
  PelkPackagePtr result(new PelkPackage());
  result->SetDefaultAttributes();
  result->attributes_.Set("package", Variant::Text(std::string(package)));
  result->attributes_.Set("version", Variant::Text(std::string(version)));
  result->attributes_.Set("section", Variant::Text(std::string(section)));
  return result;
}

// LoadFromDoc clears back to the defaults, so version and section end up as the doc gives them, or
// as empty texts; the package is returned even when the doc held no members.
PelkPackagePtr PelkPackage::CreateFromDoc(const Variant& doc) {
  PelkPackagePtr result = Create("", "0", "base");
  result->LoadFromDoc(doc);
  return result;
}

// Every control name starts as empty text, then architecture becomes "all" and priority
// "optional".
void PelkPackage::SetDefaultAttributes() {
  for (const std::string& name : GetControlAttributeNames()) attributes_.Set(name, Variant::Text(""));
  attributes_.Set("architecture", Variant::Text("all"));
  attributes_.Set("priority", Variant::Text("optional"));
  attributes_.Set("installed_size", Variant::Text(""));
}

// Resets attributes and the modified flag and empties both scripts; the local path, sources path,
// repository and zip content are kept.
void PelkPackage::ClearAll() {
  attributes_ = JsonDoc::NewObject();
  SetDefaultAttributes();
  modified_ = false;
  for (std::string& script : scripts_) script.clear();
}

bool PelkPackage::HasAttributes(const std::vector<std::string>& names) const {
  for (const std::string& name : names)
    if (!HasAttribute(name)) return false;
  return true;
}

// Tells an attribute stored as null (true, value null) apart from a missing one (false, value
// def).
bool PelkPackage::TryGetAttribute(std::string_view name, Variant& value, const Variant& def) const {
  const Variant* found = attributes_.Find(name);
  value = found ? *found : def;
  return found != nullptr;
}

Variant PelkPackage::GetAttribute(std::string_view name) const { return GetAttributeDef(name, Variant::Null()); }

Variant PelkPackage::GetAttributeDef(std::string_view name, const Variant& def) const {
  Variant value;
  TryGetAttribute(name, value, def);
  return value;
}

// An empty or null value removes an existing name and returns true. An absent name is added only
// with addIfMissing and a non-empty value, so setting null on a missing name changes nothing and
// returns false. The result is whether the name existed before.
bool PelkPackage::SetAttributeEx(std::string_view name, const Variant& value, bool addIfMissing) {
  Variant* old = attributes_.Find(name);
  bool found = old != nullptr;
  bool isNull = value.IsEmptyOrNull();
  if (found && isNull) {
    RemoveAttribute(name);
    return true;
  }
  if (found || (addIfMissing && !isNull)) {
    // Variant equality compares the kind too: the text 1 replacing the integer 1 is a change.
    if (!found || !(*old == value)) modified_ = true;
    attributes_.Set(name, value);
  }
  return found;
}

// Names go through ToText, and each pair goes through SetAttribute, so an empty value removes that
// name and a repeated name keeps its last value.
void PelkPackage::SetAttributesFromArray(const VariantArray& pairs) {
  if (pairs.size() % 2 != 0) throw EPelkPackage("Odd number of arguments sent to SetAttributesFromArray");
  for (size_t i = 0; i < pairs.size(); i += 2) SetAttribute(pairs[i].ToText(), pairs[i + 1]);
}

// Returns false without touching anything for a non-document, a non-object or an empty object.
bool PelkPackage::SetAttributesFromDoc(const Variant& doc) {
  if (!doc.IsDocument() || !doc.Doc().IsObject() || doc.Doc().Count() == 0) return false;
  const JsonDoc& fields = doc.Doc();
  for (size_t i = 0; i < fields.Count(); ++i) SetAttribute(fields.Name(i), fields.Value(i));
  return true;
}

bool PelkPackage::RemoveAttribute(std::string_view name) {
  if (!attributes_.Delete(name)) return false;
  modified_ = true;
  return true;
}

// Counts only the names that were present; absent ones add nothing.
int PelkPackage::RemoveAttributes(const std::vector<std::string>& names) {
  int removed = 0;
  for (const std::string& name : names) removed += RemoveAttribute(name) ? 1 : 0;
  return removed;
}

// When the pair count is odd, the raise comes after ClearAll, so the package is left at its
// defaults.
void PelkPackage::Clear(const VariantArray& pairs) {
  ClearAll();
  SetAttributesFromArray(pairs);
}

// On false the package stays at its defaults and no attribute of the doc is kept.
bool PelkPackage::LoadFromDoc(const Variant& doc) {
  ClearAll();
  return SetAttributesFromDoc(doc);
}

// A stored empty text and a missing attribute both give def.
std::string PelkPackage::GetStrAttributeDef(std::string_view name, std::string_view def) const {
  const Variant* value = attributes_.Find(name);
  std::string text = value ? value->ToText() : std::string();
  return text.empty() ? std::string(def) : text;
}

// Only a missing attribute gives def. A present empty text gives an empty list, and empty items
// are dropped, so "a,,b" gives ["a", "b"].
std::vector<std::string> PelkPackage::GetStrListAttributeDef(std::string_view name,
                                                             const std::vector<std::string>& def) const {
  const Variant* value = attributes_.Find(name);
  if (!value) return def;
  std::string text = value->ToText();
  return SplitText(text, ',', SplitEmpty::Drop);
}

// Missing gives def, while empty or null gives 0 and a boolean gives 1 or 0. Integers outside the
// int32 range give def: a size of 3000000000 reads as 0 through GetSize. Unsigned values are
// range-checked before AsInt64 is called. Any other kind also gives def.
int32_t PelkPackage::GetIntAttributeDef(std::string_view name, int32_t def) const {
  const Variant* value = attributes_.Find(name);
  if (!value) return def;
  if (value->IsEmptyOrNull()) return 0;
  if (value->Kind() == VariantKind::Boolean) return value->AsBoolean() ? 1 : 0;
  if (value->IsInteger()) {
    if (value->Kind() == VariantKind::UInt64 && value->AsUInt64() > uint64_t(std::numeric_limits<int32_t>::max()))
      return def;
    int64_t number = value->AsInt64();
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) return def;
    return static_cast<int32_t>(number);
  }
  return def;
}

// Joined with "," and no spaces; an empty list gives "", which SetAttribute treats as removal.
void PelkPackage::SetStrListAttribute(std::string_view name, const std::vector<std::string>& items) {
  SetStrAttribute(name, JoinTexts(items, ","));
}

// With lang "fr", description_fr is read; an empty or missing localized text falls back to
// description.
std::string PelkPackage::GetLocalizedDescription(std::string_view lang) const {
  if (!lang.empty()) {
    std::string localized = GetStrAttribute("description_" + std::string(lang));
    if (!localized.empty()) return localized;
  }
  return GetStrAttribute("description");
}

void PelkPackage::SetLocalizedDescription(std::string_view lang, std::string_view text) {
  SetStrAttribute(lang.empty() ? std::string("description") : "description_" + std::string(lang), text);
}

// The text length picks the parser: texts longer than 15 characters are read as ISO, shorter ones
// as the compact form.
DateTimeValue PelkPackage::GetSignatureDate() const {
  std::string text = GetStrAttribute("signature_date");
  if (text.empty()) return 0;
  // Raises the conversion error for a text that is no date.
  return text.size() > 15 ? IsoStrToDateTime(text, false) : CompactStrToDateTime(text, false);
}

void PelkPackage::SetSignatureDate(DateTimeValue date) {
  SetStrAttribute("signature_date", DateTimeToIsoStr(date == 0 ? NowUtc() : date, true, true));
}

// Every comma item must be one of ValidArchitectures; a missing or empty architecture gives no
// items and so counts as valid.
bool PelkPackage::HasValidArchitecture() const {
  for (const std::string& item : GetArchitecture()) {
    bool valid = false;
    for (const std::string& architecture : ValidArchitectures()) valid = valid || item == architecture;
    if (!valid) return false;
  }
  return true;
}

// `listed` marks where the trailing "signature" starts. Only that name can be skipped, and only
// when it is absent and withSignature is false. Every earlier name is written even when absent,
// with an empty value. Blanks and controls are trimmed from both ends of the joined fields.
std::string PelkPackage::AsControlText(bool withRepositoryAttributes, bool withSignature) const {
  std::vector<std::string> names = GetControlAttributeNames();
  size_t listed = names.size() + (withRepositoryAttributes ? RepositoryOnlyAttributes().size() : 0);
  if (withRepositoryAttributes)
    names.insert(names.end(), RepositoryOnlyAttributes().begin(), RepositoryOnlyAttributes().end());
  names.push_back("signature");
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const Variant* value = attributes_.Find(name);
    if (!value && i >= listed && !withSignature) continue;
    text += FormatControlField(name, value ? value->ToText() : std::string());
  }
  return std::string(TrimAscii(text, TrimSet::BlanksAndControls));
}

// Format 0 is the compact text. Any other value writes one member per line indented by two spaces;
// an empty object gives "{}".
std::string PelkPackage::AsJson(int format) const {
  std::string compact = attributes_.ToJson();
  if (format == 0) return compact;
  // Indented: one member a line, as the JSON writer's compact text nests no further here but
  // for documents held as values.
  std::string out = "{";
  for (size_t i = 0; i < attributes_.Count(); ++i) {
    out += i ? ",\n  " : "\n  ";
    AppendJsonString(out, attributes_.Name(i));
    out += ": ";
    AppendVariantJson(out, attributes_.Value(i));
  }
  out += attributes_.Count() ? "\n}" : "}";
  return out;
}

// For package "x" and version "1.2" this gives "x(=1.2)".
std::string PelkPackage::AsPackageRequest() const { return GetPackage() + "(=" + GetVersion() + ")"; }

// An architecture of "x86,x64" becomes "x86-x64", and an empty list becomes "all". Target OS and
// maturity take their getters' defaults, "all" and "PROD".
std::vector<std::string> PelkPackage::GetSelectionParts() const {
  auto joined = [](const std::vector<std::string>& items) {
    std::string text = JoinTexts(items, "-");
    return text.empty() ? std::string("all") : text;
  };
  return {GetPackage(), GetTargetOs(), joined(GetArchitecture()), joined(GetLocale()), GetMaturity()};
}

Version PelkPackage::GetParsedVersion() const { return ParseVersion(GetVersion()); }

}  // namespace rz::packages
