// Search results rendered as one JSON document, its shape chosen by a set of options, and
// attribute values rendered as typed JSON values.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/values/json_doc.h"
#include "common/values/variant.h"
#include "ldap/readable/readable_values.h"
#include "ldap/results/ldap_result.h"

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

// True when the value renders as a text of its own bytes, unchanged (RenderValue then gives
// exactly that text).
bool RendersAsOwnText(std::string_view value, LdapAttributeTypeStorage storage, LdapResultOptions options);
// True when the attribute renders as an array of its values rather than as its one value.
bool RendersAsArray(const LdapAttribute& attribute, LdapResultOptions options);
// One value as a typed JSON value (integers, Booleans, flag-name arrays, readable texts, null
// for a zero file time).
Variant RenderValue(std::string_view value, LdapAttributeTypeStorage storage, LdapResultOptions options,
                    std::string_view domainSid = {}, const GuidNamer& namer = {});
// An attribute: one value, or an array of values (always an array without values).
Variant RenderAttribute(const LdapAttribute& attribute, LdapResultOptions options, std::string_view domainSid = {},
                        const GuidNamer& namer = {});

// How a member joins an object that may hold one of the same name already.
enum class PutMode {
  Add,        // a further member; when the tree keeps one value per name, the later value
  IfMissing,  // only when no member has the name
  Replace,    // in place of the first member of the name, or appended
};

// What the rendering of values takes besides the values.
struct ValueRendering {
  LdapResultOptions options = 0;
  std::string_view domainSid;
  const GuidNamer& namer;
};

// Search results as a JSON document (the tree of result_tree.h).
class JsonDocTree {
 public:
  using Node = JsonDoc*;
  using Object = JsonDoc;

  explicit JsonDocTree(JsonDoc& document) : document_(document) {}
  Node Root() { return &document_; }
  Node ObjectAt(Node parent, std::string_view name);
  Object NewObject(size_t members);
  static Node NodeOf(Object& object) { return &object; }
  static Node FindObject(Node parent, std::string_view name);
  static void PutText(Node node, std::string_view name, std::string_view text, PutMode mode);
  static void PutAttribute(Node node, const LdapAttribute& attribute, const ValueRendering& rendering, PutMode mode);
  static void PutObject(Node node, std::string_view name, Object&& object);
  void Clear() { document_ = JsonDoc::NewObject(); }
  void SortByName();

 private:
  static void Put(Node node, std::string_view name, Variant value, PutMode mode);

  JsonDoc& document_;
};

// Adds every named result of `list` to `document`: under `attributeField` as an object of its
// attributes, or merged into the entry's object with "*", or the keys alone when it is empty.
void AppendTo(LdapResultList& list, JsonDoc& document, LdapResultOptions options, std::string_view attributeField,
              std::string_view domainSid = {});

}  // namespace rz::ldap
