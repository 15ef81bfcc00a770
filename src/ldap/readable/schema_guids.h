// Names of the directory schema's attributes and classes by their schemaIDGUID.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rz::ldap {

struct SchemaGuid {
  std::string_view guid;  // lower-case text, as security descriptors write GUIDs
  std::string_view name;  // lDAPDisplayName
};
extern const SchemaGuid kSchemaGuids[];
extern const size_t kSchemaGuidCount;

// The lDAPDisplayName of a schema object by its 16 raw GUID bytes; nothing when not in the schema.
std::optional<std::string> SchemaGuidName(std::string_view guid);

}  // namespace rz::ldap
