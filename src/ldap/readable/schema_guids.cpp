// Names of the directory schema's attributes and classes by their schemaIDGUID.
#include "ldap/readable/schema_guids.h"

#include <algorithm>

#include "ldap/readable/security_descriptor.h"

namespace rz::ldap {

std::optional<std::string> SchemaGuidName(std::string_view guid) {
  if (guid.size() != 16) return std::nullopt;
  const std::string text = SddlGuidText(guid);
  const SchemaGuid* end = kSchemaGuids + kSchemaGuidCount;
  const SchemaGuid* found = std::lower_bound(
      kSchemaGuids, end, text, [](const SchemaGuid& entry, std::string_view key) { return entry.guid < key; });
  if (found == end || found->guid != text) return std::nullopt;
  return std::string(found->name);
}

}  // namespace rz::ldap
