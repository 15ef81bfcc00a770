// Search results rendered as one JSON document, and attribute values as typed JSON values.
#include "ldap/results/ldap_result_document.h"

#include <algorithm>

#include "common/text/text_numbers.h"
#include "common/text/utf8.h"
#include "ldap/attribute_flags.h"
#include "ldap/ldap_dn.h"
#include "ldap/ldap_error.h"
#include "ldap/readable/schema_guids.h"
#include "ldap/results/result_tree.h"

namespace rz::ldap {
namespace {

using result_tree::Has;

// Attributes that may hold several values: rendered as arrays under roKnownValuesAsArray.
constexpr LdapAttributeTypes kMultiValuedTypes =
    TypeBit(atObjectClass) | TypeBit(atAlias) | TypeBit(atGivenName) | TypeBit(atDescription) |
    TypeBit(atOrganizationName) | TypeBit(atOrganizationUnitName) | TypeBit(atMemberOf) | TypeBit(atSerialNumber) |
    TypeBit(atMember) | TypeBit(atMcsAdmPwdExpirationTime) | TypeBit(atServicePrincipalName) |
    TypeBit(atAccountNameHistory) | TypeBit(atTokenGroups);

// Bit i of the set stands for values[i]; each set bit adds that name, in table order.
Variant FlagNames(FlagKind kind, uint32_t value) {
  JsonDoc names = JsonDoc::NewArray();
  const auto values = FlagValues(kind);
  const FlagSet set = FlagsFromInteger(kind, value);
  for (size_t i = 0; i < values.size(); ++i)
    if (set & (FlagSet{1} << i)) names.Add(Variant::Text(std::string(FlagText(values[i].name))));
  return Variant::Document(std::move(names));
}

Variant TextRendering(std::string_view value, LdapAttributeTypeStorage storage, LdapResultOptions options,
                      std::string_view domainSid, const GuidNamer& namer) {
  // Values are kept raw under roRawValues and for storage kinds that are already text, and the
  // readable conversion is skipped.
  const bool raw = Has(options, roRawValues) || (storage >= atsRawUtf8 && storage <= atsIntegerAccountType);
  if (!raw) return Variant::Text(AttributeValueMakeReadable(value, storage, domainSid, namer));
  // A document holds text only: bytes that are no UTF-8 are shown in hexadecimal.
  return Variant::Text(IsValidUtf8(value) ? std::string(value) : TextOrHex(value));
}





}  // namespace

bool RendersAsOwnText(std::string_view value, LdapAttributeTypeStorage storage, LdapResultOptions options) {
  // Under raw values or UTF-8 storage, any valid UTF-8 stays text.
  if (Has(options, roRawValues) || storage == atsRawUtf8) return IsValidUtf8(value);
  // Integers of atsAny render as JSON numbers and other kinds are converted, so neither counts as
  // own text.
  if (storage != atsAny || ParseInt64(value)) return false;
  // "TRUE" and "FALSE" become Booleans unless roRawBoolean is set.
  if (!Has(options, roRawBoolean) && (value == "TRUE" || value == "FALSE")) return false;
  // What the readable form of any other value keeps as it is.
  const size_t zero = value.find('\0');
  // At most one NUL is allowed, and only as the last byte: "abc\0" passes, "a\0b" does not.
  return (zero == std::string_view::npos || zero + 1 == value.size()) && IsValidUtf8(value);
}

bool RendersAsArray(const LdapAttribute& attribute, LdapResultOptions options) {
  // No values or several values always give an array; for exactly one value, the options decide.
  return attribute.Count() != 1 || Has(options, roAllValuesAsArray) ||
         (Has(options, roKnownValuesAsArray) && (kMultiValuedTypes & TypeBit(attribute.KnownType())));
}

Variant RenderValue(std::string_view value, LdapAttributeTypeStorage storage, LdapResultOptions options,
                    std::string_view domainSid, const GuidNamer& namer) {
  // A value that stays its own bytes skips all the parsing below.
  if (RendersAsOwnText(value, storage, options)) return Variant::Text(std::string(value));
  if (!Has(options, roRawValues)) {
    switch (storage) {
      case atsAny:
      case atsInteger:
        // "-5" becomes the number -5 for both atsAny and atsInteger.
        if (const auto number = ParseInt64(value)) return Variant::Int64(*number);
        if (storage == atsAny && !Has(options, roRawBoolean)) {
          if (value == "TRUE") return Variant::Boolean(true);
          if (value == "FALSE") return Variant::Boolean(false);
        }
        break;
      case atsIntegerUserAccountControl:
      case atsIntegerSystemFlags:
      case atsIntegerGroupType: {
        const auto number = ParseInt32(value);
        if (!number) break;
        // Chooses the flag table and the option that keeps the raw integer for each of the three
        // kinds.
        const auto [kind, rawOption] =
            storage == atsIntegerUserAccountControl ? std::pair{FlagKind::UserAccountControl, roRawUac}
            : storage == atsIntegerSystemFlags      ? std::pair{FlagKind::SystemFlag, roRawFlags}
                                                    : std::pair{FlagKind::GroupType, roRawGroupType};
        if (Has(options, rawOption)) return Variant::Int32(*number);
        // The cast keeps the bits of a negative value: -2147483646 becomes 0x80000002, so its high
        // bit still names a flag.
        return FlagNames(kind, static_cast<uint32_t>(*number));
      }
      case atsIntegerAccountType: {
        const auto number = ParseInt32(value);
        if (!number) break;
        const SamAccountType type = SamAccountTypeFromInteger(static_cast<uint32_t>(*number));
        // Account types that map to no known type stay numbers.
        if (Has(options, roRawAccountType) || type == satUnknown) return Variant::Int32(*number);
        std::string text;
        AppendSamAccountType(type, text);
        return Variant::Text(std::move(text));
      }
      case atsIntegerMsdsSupportedEncryptionTypes: {
        const auto number = ParseInt32(value);
        if (!number) break;
        if (Has(options, roRawEncryptionTypes)) return Variant::Int32(*number);
        // Only the low five bits are named; higher bits do not appear in the array.
        return FlagNames(FlagKind::SupportedEncryptionType, static_cast<uint32_t>(*number) & 0x1F);
      }
      case atsFileTime:
        // A zero file time renders as null; any other file time falls through to readable text.
        if (value == "0") return Variant::Null();
        break;
      default:
        break;
    }
  }
  // Reached by unhandled kinds and by values whose number failed to parse.
  return TextRendering(value, storage, options, domainSid, namer);
}

Variant RenderAttribute(const LdapAttribute& attribute, LdapResultOptions options, std::string_view domainSid,
                        const GuidNamer& namer) {
  const LdapAttributeTypeStorage storage = attribute.KnownTypeStorage();
  // Values()[0] exists here because RendersAsArray is true for any count other than one.
  if (!RendersAsArray(attribute, options)) return RenderValue(attribute.Values()[0], storage, options, domainSid, namer);
  JsonDoc values = JsonDoc::NewArray();
  values.Reserve(attribute.Values().size());
  for (const std::string& value : attribute.Values())
    values.Add(RenderValue(value, storage, options, domainSid, namer));
  return Variant::Document(std::move(values));
}

namespace result_tree {

void CheckShapeOptions(LdapResultOptions options) {
  // Each of these options decides what keys the root, so at most one of them may be set.
  if (CountSet(options, {roNoDCAtRoot, roObjectNameAtRoot, roObjectNameWithoutDCAtRoot, roCanonicalNameAtRoot,
                         roCommonNameAtRoot}) > 1)
    throw ELdap(
        "TLdapResultList.AppendTo: roNoDCAtRoot, roObjectNameAtRoot, roObjectNameWithoutDCAtRoot, "
        "roCanonicalNameAtRoot and roCommonNameAtRoot are exclusive");
  // roRawValues already keeps every kind raw, so combining it with a specific roRaw* option is
  // rejected.
  if (Has(options, roRawValues) && CountSet(options, {roRawBoolean, roRawUac, roRawFlags, roRawGroupType,
                                                      roRawAccountType, roRawEncryptionTypes}) > 0)
    throw ELdap("TLdapResultList.AppendTo: roRawValues and other roRaw* options are exclusive");
}

}  // namespace result_tree

// A member of the name that is not an object is replaced in place by an empty object, keeping its
// position.
JsonDoc* JsonDocTree::ObjectAt(JsonDoc* parent, std::string_view name) {
  Variant* found = parent->Find(name);
  if (found && found->IsDocument() && found->Doc().IsObject()) return &found->Doc();
  Variant object = Variant::Document(JsonDoc::NewObject(parent->Options()));
  if (found) {
    *found = std::move(object);
    return &found->Doc();
  }
  parent->AddMember(std::string(name), std::move(object));
  // AddMember appends, so the new object is the last member.
  return &parent->Value(parent->Count() - 1).Doc();
}

JsonDoc JsonDocTree::NewObject(size_t members) {
  JsonDoc object = JsonDoc::NewObject(document_.Options());
  object.Reserve(members);
  return object;
}

JsonDoc* JsonDocTree::FindObject(JsonDoc* parent, std::string_view name) {
  Variant* found = parent->Find(name);
  // Any document member is returned, whether object or array.
  return found && found->IsDocument() ? &found->Doc() : nullptr;
}

void JsonDocTree::Put(JsonDoc* node, std::string_view name, Variant value, PutMode mode) {
  switch (mode) {
    case PutMode::Add:
      node->AddMember(std::string(name), std::move(value));
      return;
    case PutMode::IfMissing:
      // An existing member of any type blocks the value.
      if (!node->Find(name)) node->AddMember(std::string(name), std::move(value));
      return;
    case PutMode::Replace:
      node->Set(name, std::move(value));
      return;
  }
}

void JsonDocTree::PutText(JsonDoc* node, std::string_view name, std::string_view text, PutMode mode) {
  Put(node, name, Variant::Text(std::string(text)), mode);
}

void JsonDocTree::PutAttribute(JsonDoc* node, const LdapAttribute& attribute, const ValueRendering& rendering,
                               PutMode mode) {
  Put(node, attribute.Name(), RenderAttribute(attribute, rendering.options, rendering.domainSid, rendering.namer),
      mode);
}

void JsonDocTree::PutObject(JsonDoc* node, std::string_view name, JsonDoc&& object) {
  // In place of an earlier entry's under the same key: the later one is what a reader sees, and
  // what the completion of ranged values must find.
  node->Set(name, Variant::Document(std::move(object)));
}

void JsonDocTree::SortByName() {
  // Sorts member positions and then rebuilds the object. The sort is stable, so duplicate names
  // keep their relative order; names are compared by bytes.
  std::vector<size_t> order(document_.Count());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [this](size_t a, size_t b) { return document_.Name(a) < document_.Name(b); });
  JsonDoc sorted = JsonDoc::NewObject(document_.Options());
  sorted.Reserve(order.size());
  // Values are moved out of the old document, which is replaced right after.
  for (size_t i : order) sorted.AddMember(document_.Name(i), std::move(document_.Value(i)));
  document_ = std::move(sorted);
}

void AppendTo(LdapResultList& list, JsonDoc& document, LdapResultOptions options, std::string_view attributeField,
              std::string_view domainSid) {
  // The tree only refers to `document`, and AppendEntries fills it in place.
  JsonDocTree tree(document);
  AppendEntries(tree, list, options, attributeField, domainSid);
}

}  // namespace rz::ldap
