// Reading named attribute values out of one raw SearchResultEntry message.
#include "ldap/discovery/search_entry.h"

#include "common/text/ascii.h"
#include "ldap/ber/ber_reader.h"
#include "ldap/ber/ber_writer.h"

namespace rz::ldap {

bool ExtractSearchEntryAttribute(std::string_view answer, int32_t messageId, const std::vector<std::string>& names,
                                 std::vector<std::string>& values) {
  // Every position of `names` needs a slot in `values`, and an answer of five bytes or fewer is
  // refused before any parsing.
  if (names.size() != values.size() || answer.size() <= 5) return false;
  BerReader message(answer);
  const auto content = message.Read(ber::kSequence);
  if (!content) return false;
  BerReader fields(*content);
  const auto id = fields.Read(ber::kInteger);
  // A message with another id is not the awaited answer, and nothing is read from it.
  if (!id || BerReader::Integer(*id) != messageId) return false;
  const auto entryContent = fields.Read(0x64);
  if (!entryContent) return false;
  BerReader entry(*entryContent);
  // The entry's name must be present, but only the attributes after it are used.
  if (!entry.Read(ber::kOctetString)) return false;
  const auto attributesContent = entry.Read(ber::kSequence);
  if (!attributesContent) return false;
  BerReader attributes(*attributesContent);
  bool found = false;
  while (!attributes.AtEnd()) {
    const auto attributeContent = attributes.Read(ber::kSequence);
    // A malformed element stops the scan, and what was already found is still returned.
    if (!attributeContent) break;
    BerReader attribute(*attributeContent);
    const auto name = attribute.Read(ber::kOctetString);
    const auto set = name ? attribute.Read(ber::kSet) : std::nullopt;
    if (!set) break;
    BerReader setReader(*set);
    const auto value = setReader.Read(ber::kOctetString);
    // An attribute with an empty value set is skipped without stopping the scan.
    if (!value) continue;
    // Every position naming this attribute receives the value, and a later attribute of the same
    // name overwrites it.
    for (size_t i = 0; i < names.size(); ++i) {
      if (SameTextAscii(names[i], *name)) {
        values[i] = *value;
        found = true;
      }
    }
  }
  return found;
}

}  // namespace rz::ldap
