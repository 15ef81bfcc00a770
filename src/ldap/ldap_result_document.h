// Search results rendered as one JSON document, its shape chosen by a set of options, and
// attribute values rendered as typed JSON values.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json_doc.h"
#include "common/variant.h"
#include "ldap/ldap_result.h"
#include "ldap/readable_values.h"

namespace rz::ldap {

enum LdapResultOption : uint8_t {
  roTypesOnly,
  roSortByName,
  roAutoRange,
  roNoDCAtRoot,
  roObjectNameAtRoot,
  roObjectNameWithoutDCAtRoot,
  roCanonicalNameAtRoot,
  roCommonNameAtRoot,
  roNoObjectName,
  roWithCanonicalName,
  roAllValuesAsArray,
  roKnownValuesAsArray,
  roNoSddlDomainRid,
  roSddlKnownUuid,
  roRawValues,
  roRawBoolean,
  roRawUac,
  roRawFlags,
  roRawGroupType,
  roRawAccountType,
  roRawEncryptionTypes
};
// A set of options: bit n stands for the option of ordinal n.
using LdapResultOptions = uint32_t;
constexpr LdapResultOptions OptionBit(LdapResultOption option) { return LdapResultOptions{1} << option; }

// One value as a typed JSON value (integers, Booleans, flag-name arrays, readable texts, null
// for a zero file time).
Variant RenderValue(std::string_view value, LdapAttributeTypeStorage storage, LdapResultOptions options,
                    std::string_view domainSid = {}, const GuidNamer& namer = {});
// An attribute: one value, or an array of values (always an array without values).
Variant RenderAttribute(const LdapAttribute& attribute, LdapResultOptions options, std::string_view domainSid = {},
                        const GuidNamer& namer = {});
// The object of `document` that receives `result`, made when missing.
JsonDoc& ObjectKey(LdapResult& result, JsonDoc& document, LdapResultOptions options);
// Adds every named result of `list` to `document`: under `attributeField` as an object of its
// attributes, or merged into the entry's object with "*", or the keys alone when it is empty.
void AppendTo(LdapResultList& list, JsonDoc& document, LdapResultOptions options, std::string_view attributeField,
              std::string_view domainSid = {});

}  // namespace rz::ldap
