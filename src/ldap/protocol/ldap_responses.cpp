// Reading the answers of searches and extended operations.
#include "ldap/protocol/ldap_responses.h"

#include "ldap/ber/ber_reader.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/protocol/ldap_requests.h"

namespace rz::ldap {
namespace {

// The next element whatever its tag; nothing when it does not fit.
std::optional<std::string_view> ReadAny(BerReader& reader) {
  // The tag is peeked first because Read needs the tag it expects; when no tag can be peeked,
  // nothing is read.
  const std::optional<uint8_t> tag = reader.PeekTag();
  return tag ? reader.Read(*tag) : std::nullopt;
}

}  // namespace

bool DecodeSearchEntry(std::string_view contents, LdapResultList& results) {
  BerReader entry(contents);
  const std::optional<std::string_view> name = entry.Read(ber::kOctetString);
  if (!name) return false;
  // The entry is appended as soon as its name reads. A missing attribute list therefore still
  // leaves an entry with no attributes, and the call returns true.
  LdapResult& result = results.AddNamed(std::string(*name));
  const std::optional<std::string_view> attributes = entry.Read(ber::kSequence);
  if (!attributes) return true;
  BerReader list(*attributes);
  while (!list.AtEnd()) {
    // The tag is taken before ReadAny consumes the element. Elements that are not SEQUENCEs are
    // skipped, and an unreadable one ends the list while keeping the attributes read so far.
    const std::optional<uint8_t> tag = list.PeekTag();
    const std::optional<std::string_view> element = ReadAny(list);
    if (!element) break;
    if (tag != ber::kSequence) continue;
    BerReader partial(*element);
    const std::optional<std::string_view> type = partial.Read(ber::kOctetString);
    if (!type || type->empty()) continue;  // an attribute needs a name
    // FindOrAdd merges a type that appears twice into one attribute. The attribute exists even
    // when its value SET is missing.
    LdapAttribute& attribute = result.FindOrAdd(*type);
    const std::optional<std::string_view> values = partial.Read(ber::kSet);
    if (!values) continue;
    // Values are added whatever their tag, until the first one that does not read.
    BerReader set(*values);
    while (const std::optional<std::string_view> value = ReadAny(set)) attribute.Add(*value, aoAlwaysFast);
  }
  return true;
}

void DecodeSearchReference(std::string_view contents, std::vector<std::string>& referrals, size_t most) {
  BerReader reader(contents);
  // `added` counts only the URIs of this call, not what `referrals` already held; with `most` at 0
  // nothing is appended.
  for (size_t added = 0; added < most; ++added) {
    const std::optional<std::string_view> uri = ReadAny(reader);
    if (!uri) break;
    referrals.emplace_back(*uri);
  }
}

std::optional<std::string> PagedResultsCookie(std::string_view afterResult) {
  BerReader reader(afterResult);
  std::optional<std::string_view> controls;
  // Elements before the [0] controls element are read and skipped; a malformed one ends the scan
  // with nothing.
  while (!reader.AtEnd() && !controls) {
    if (reader.PeekTag() == 0xA0) {
      controls = reader.Read(0xA0);
      if (!controls) return std::nullopt;
    } else if (!ReadAny(reader)) {
      return std::nullopt;
    }
  }
  if (!controls) return std::nullopt;
  BerReader list(*controls);
  // Only the first control is examined. If it is not paged results, the answer is nothing even
  // when a later control is.
  const std::optional<std::string_view> control = list.Read(ber::kSequence);
  if (!control) return std::nullopt;
  BerReader fields(*control);
  if (fields.Read(ber::kOctetString) != std::string_view(kPagedResultsOid)) return std::nullopt;
  // The criticality is optional in an answer; the value is the OCTET STRING that follows.
  if (fields.PeekTag() == ber::kBoolean) fields.Read(ber::kBoolean);
  const std::optional<std::string_view> value = fields.Read(ber::kOctetString);
  if (!value) return std::nullopt;
  BerReader outer(*value);
  // The control value is an OCTET STRING wrapping SEQUENCE { size INTEGER, cookie OCTET STRING }.
  // The size must read but is not used.
  const std::optional<std::string_view> sequence = outer.Read(ber::kSequence);
  if (!sequence) return std::nullopt;
  BerReader inner(*sequence);
  if (!inner.Read(ber::kInteger)) return std::nullopt;
  const std::optional<std::string_view> cookie = inner.Read(ber::kOctetString);
  if (!cookie) return std::nullopt;
  // An empty cookie comes back as an empty string, which stays distinct from nothing.
  return std::string(*cookie);
}

LdapExtendedResponse DecodeExtendedResponse(std::string_view afterResult) {
  LdapExtendedResponse response;
  BerReader reader(afterResult);
  while (!reader.AtEnd()) {
    const std::optional<uint8_t> tag = reader.PeekTag();
    const std::optional<std::string_view> element = ReadAny(reader);
    if (!element) break;
    // 0x8A and 0x8B are context tags 10 and 11, primitive. When one of them repeats, emplace keeps
    // the last.
    if (tag == 0x8A) response.name.emplace(*element);
    if (tag == 0x8B) response.value.emplace(*element);
  }
  return response;
}

}  // namespace rz::ldap
