// Search results rendered as one JSON document, and attribute values as typed JSON values.
#include "ldap/ldap_result_document.h"

#include "common/text_numbers.h"
#include "common/utf8.h"
#include "ldap/attribute_flags.h"
#include "ldap/ldap_dn.h"
#include "ldap/ldap_error.h"
#include "ldap/schema_guids.h"

namespace rz::ldap {
namespace {

constexpr bool Has(LdapResultOptions options, LdapResultOption option) { return options & OptionBit(option); }

// Attributes that may hold several values: rendered as arrays under roKnownValuesAsArray.
constexpr LdapAttributeTypes kMultiValuedTypes =
    TypeBit(atObjectClass) | TypeBit(atAlias) | TypeBit(atGivenName) | TypeBit(atDescription) |
    TypeBit(atOrganizationName) | TypeBit(atOrganizationUnitName) | TypeBit(atMemberOf) | TypeBit(atSerialNumber) |
    TypeBit(atMember) | TypeBit(atMcsAdmPwdExpirationTime) | TypeBit(atServicePrincipalName) |
    TypeBit(atAccountNameHistory) | TypeBit(atTokenGroups);

// Bit i of the flag set names the i-th entry of FlagValues, so the names come in that list's
// order.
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
  // A value is raw when asked for, or when its storage lies between atsRawUtf8 and
  // atsIntegerAccountType in the enum's order. Otherwise it is made readable with the domain SID
  // and the GUID namer.
  const bool raw = Has(options, roRawValues) || (storage >= atsRawUtf8 && storage <= atsIntegerAccountType);
  if (!raw) return Variant::Text(AttributeValueMakeReadable(value, storage, domainSid, namer));
  // A document holds text only: bytes that are no UTF-8 are shown in hexadecimal.
  return Variant::Text(IsValidUtf8(value) ? std::string(value) : TextOrHex(value));
}

// Object-at(parent, name): the object stored under name, made (or put in place of another
// value) when there is none.
JsonDoc& ObjectAt(JsonDoc& parent, std::string_view name) {
  Variant* found = parent.Find(name);
  // An existing object is reused, so entries sharing a path share one object. A member of that
  // name that is not an object is replaced, and its value is lost.
  if (found && found->IsDocument() && found->Doc().IsObject()) return found->Doc();
  Variant object = Variant::Document(JsonDoc::NewObject(parent.Options()));
  if (found) {
    *found = std::move(object);
    return found->Doc();
  }
  parent.AddMember(std::string(name), std::move(object));
  return parent.Value(parent.Count() - 1).Doc();
}

std::string Joined(const std::vector<std::string>& values, char separator, bool reversed) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text.push_back(separator);
    // With `reversed` the last value comes first: {"a", "b", "c"} joined with '/' gives "c/b/a".
    text += values[reversed ? values.size() - 1 - i : i];
  }
  return text;
}

// True when no member name of `object` comes twice, compared as the object compares names.
bool HasUniqueNames(const JsonDoc& object) {
  // IndexOf finds the first member of a name, so a later member that does not find itself has an
  // earlier twin. Index 0 always finds itself and is skipped.
  for (size_t i = 1; i < object.Count(); ++i)
    if (object.IndexOf(object.Name(i)) != static_cast<ptrdiff_t>(i)) return false;
  return true;
}

int CountSet(LdapResultOptions options, std::initializer_list<LdapResultOption> among) {
  int count = 0;
  for (LdapResultOption option : among) count += Has(options, option);
  return count;
}

}  // namespace

Variant RenderValue(std::string_view value, LdapAttributeTypeStorage storage, LdapResultOptions options,
                    std::string_view domainSid, const GuidNamer& namer) {
  // roRawValues skips every typed conversion below. Each case that cannot parse its value breaks
  // out to the text rendering.
  if (!Has(options, roRawValues)) {
    switch (storage) {
      case atsAny:
      case atsInteger:
        // An integer wins over a boolean: "1" becomes 1. For atsAny only the exact texts "TRUE"
        // and "FALSE" become booleans, unless roRawBoolean keeps them as text.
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
        // Each flag storage has its own kind of names and its own option that keeps the number.
        const auto [kind, rawOption] =
            storage == atsIntegerUserAccountControl ? std::pair{FlagKind::UserAccountControl, roRawUac}
            : storage == atsIntegerSystemFlags      ? std::pair{FlagKind::SystemFlag, roRawFlags}
                                                    : std::pair{FlagKind::GroupType, roRawGroupType};
        if (Has(options, rawOption)) return Variant::Int32(*number);
        // The cast keeps the bits of a negative value: a groupType of -2147483646 is 0x80000002 as
        // uint32_t.
        return FlagNames(kind, static_cast<uint32_t>(*number));
      }
      case atsIntegerAccountType: {
        const auto number = ParseInt32(value);
        if (!number) break;
        const SamAccountType type = SamAccountTypeFromInteger(static_cast<uint32_t>(*number));
        // An account type with no known name stays a number.
        if (Has(options, roRawAccountType) || type == satUnknown) return Variant::Int32(*number);
        std::string text;
        AppendSamAccountType(type, text);
        return Variant::Text(std::move(text));
      }
      case atsIntegerMsdsSupportedEncryptionTypes: {
        const auto number = ParseInt32(value);
        if (!number) break;
        if (Has(options, roRawEncryptionTypes)) return Variant::Int32(*number);
        // Only the low five bits are named; any higher bits are dropped from the result.
        return FlagNames(FlagKind::SupportedEncryptionType, static_cast<uint32_t>(*number) & 0x1F);
      }
      case atsFileTime:
        // A file time of "0" becomes null; any other file time goes to the readable text
        // rendering.
        if (value == "0") return Variant::Null();
        break;
      default:
        break;
    }
  }
  return TextRendering(value, storage, options, domainSid, namer);
}

Variant RenderAttribute(const LdapAttribute& attribute, LdapResultOptions options, std::string_view domainSid,
                        const GuidNamer& namer) {
  // One value becomes a scalar unless an array is asked for, either by roAllValuesAsArray or by
  // roKnownValuesAsArray for a type in kMultiValuedTypes. No values, or several, always give an
  // array.
  const bool single = attribute.Count() == 1 && !Has(options, roAllValuesAsArray) &&
                      !(Has(options, roKnownValuesAsArray) && (kMultiValuedTypes & TypeBit(attribute.KnownType())));
  const LdapAttributeTypeStorage storage = attribute.KnownTypeStorage();
  if (single) return RenderValue(attribute.Values()[0], storage, options, domainSid, namer);
  JsonDoc values = JsonDoc::NewArray();
  values.Reserve(attribute.Values().size());
  for (const std::string& value : attribute.Values())
    values.Add(storage == atsRawUtf8 ? TextRendering(value, storage, options, domainSid, namer)
                                     : RenderValue(value, storage, options, domainSid, namer));
  return Variant::Document(std::move(values));
}

JsonDoc& ObjectKey(LdapResult& result, JsonDoc& document, LdapResultOptions options) {
  const std::string& name = result.ObjectName();
  // The layout options are tested in this order, and AppendTo lets at most one of them be set. A
  // DN that cannot be parsed is keyed whole at the root.
  if (Has(options, roObjectNameAtRoot)) return ObjectAt(document, name);
  DNComponents parts;
  if (!ParseDNComponents(name, parts, false, true)) return ObjectAt(document, name);
  // The canonical name is filled only when it is empty, and only when an option shows it.
  if (Has(options, roCanonicalNameAtRoot) || Has(options, roWithCanonicalName))
    result.SetCanonicalNameIfEmpty(DNComponentsToCN(parts));
  if (Has(options, roObjectNameWithoutDCAtRoot)) {
    DNComponents withoutDC = parts;
    withoutDC.dc.clear();
    // The key is the canonical name made from the components with the dc list emptied.
    return ObjectAt(document, DNComponentsToCN(withoutDC));
  }
  if (Has(options, roCanonicalNameAtRoot)) return ObjectAt(document, result.CanonicalName());
  if (Has(options, roCommonNameAtRoot)) return ObjectAt(document, Joined(parts.cn, '/', true));
  JsonDoc* at = &document;
  // Otherwise the entry nests. First comes one level for the dc values joined with dots, skipped
  // with roNoDCAtRoot or when there are none. Then each ou and each cn follows, from the last in
  // its list to the first. For components listed in DN order, CN=Bob,OU=Sales,DC=ex,DC=com nests
  // as ex.com, Sales, Bob.
  if (!parts.dc.empty() && !Has(options, roNoDCAtRoot)) at = &ObjectAt(*at, Joined(parts.dc, '.', false));
  for (auto level = parts.ou.rbegin(); level != parts.ou.rend(); ++level) at = &ObjectAt(*at, *level);
  for (auto level = parts.cn.rbegin(); level != parts.cn.rend(); ++level) at = &ObjectAt(*at, *level);
  return *at;
}

void AppendTo(LdapResultList& list, JsonDoc& document, LdapResultOptions options, std::string_view attributeField,
              std::string_view domainSid) {
  // Both checks throw before anything is written to the document.
  if (CountSet(options, {roNoDCAtRoot, roObjectNameAtRoot, roObjectNameWithoutDCAtRoot, roCanonicalNameAtRoot,
                         roCommonNameAtRoot}) > 1)
    throw ELdap(
        "TLdapResultList.AppendTo: roNoDCAtRoot, roObjectNameAtRoot, roObjectNameWithoutDCAtRoot, "
        "roCanonicalNameAtRoot and roCommonNameAtRoot are exclusive");
  if (Has(options, roRawValues) && CountSet(options, {roRawBoolean, roRawUac, roRawFlags, roRawGroupType,
                                                      roRawAccountType, roRawEncryptionTypes}) > 0)
    throw ELdap("TLdapResultList.AppendTo: roRawValues and other roRaw* options are exclusive");
  const GuidNamer namer = Has(options, roSddlKnownUuid) ? GuidNamer(SchemaGuidName) : GuidNamer();
  std::string sid = Has(options, roNoSddlDomainRid) ? std::string() : std::string(domainSid);
  for (int i = 0; i < list.Count(); ++i) {
    LdapResult& result = list.Item(i);
    // Entries without a name are left out of the document.
    if (result.ObjectName().empty()) continue;
    JsonDoc& target = ObjectKey(result, document, options);
    // With an empty field only the objects the keys lead to are made, and no attributes are added.
    if (attributeField.empty()) continue;
    const LdapAttributeList& attributes = result.Attributes();
    JsonDoc entry = JsonDoc::NewObject(document.Options());
    entry.Reserve(attributes.Count() + 2);
    if (!Has(options, roNoObjectName)) entry.AddMember("objectName", Variant::Text(result.ObjectName()));
    if (Has(options, roWithCanonicalName)) entry.AddMember("canonicalName", Variant::Text(result.CanonicalName()));
    // Unless roNoSddlDomainRid is set, an empty domain SID is looked for in each entry's
    // attributes until one yields it. Entries before that one are rendered without it.
    if (sid.empty() && !Has(options, roNoSddlDomainRid)) sid = attributes.DomainObjectSid();
    for (int a = 0; a < attributes.Count(); ++a) {
      const LdapAttribute& attribute = attributes.Item(a);
      entry.AddMember(attribute.Name(), RenderAttribute(attribute, options, sid, namer));
    }
    if (attributeField == "*") {
      // The entry is thrown away afterwards: its values move, arrays are not copied. A new
      // object (the usual case) takes the entry whole when no name repeats in it.
      if (target.Count() == 0 && HasUniqueNames(entry)) {
        target = std::move(entry);
        continue;
      }
      // Otherwise only names the target lacks are added, so existing members keep their values. Of
      // two members with one name in the entry, the first wins.
      for (size_t f = 0; f < entry.Count(); ++f)
        if (!target.Find(entry.Name(f))) target.AddMember(entry.Name(f), std::move(entry.Value(f)));
    } else {
      // Any other field name holds the entry as one nested object under the target.
      target.AddMember(std::string(attributeField), Variant::Document(std::move(entry)));
    }
  }
}

}  // namespace rz::ldap
