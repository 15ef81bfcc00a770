// The canonical text of a signed JSON object: the signed members only, "signature" dropped,
// top-level names in byte order, compact, with \u escapes for every non-ASCII character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"
#include "common/values/json_doc.h"

namespace rz::crypto {

// A member the canonical text cannot carry faithfully: a number beyond the range of a double
// would be written as null, so that null and that number would share one signature.
class ENotSignable : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// The canonical text of the object in `jsonText`, filtered by its own "signed_attributes" when
// that is a non-empty array. Raises "SerializeForSignature: data is not a valid json object" or
// "SerializeForSignature: data is not an object", and "SerializeForSignature: " with the reason of
// ENotSignable.
std::string SerializeForSignature(std::string_view jsonText);

// The canonical text of `doc` for the names of its "signed_attributes" (an array, or a text of
// names joined by ","), else for `attributes`. Listed names the object lacks are written as null;
// with no names at all every member is written. Raises ENotSignable for a member it cannot carry.
std::string SerializeDocForSignature(const JsonDoc& doc, const std::vector<std::string>& attributes);

// A top-level member as the canonical text sees it; the name and the value belong to the caller.
struct SignedMember {
  std::string_view name;
  const Variant* value;
};
using SignedMembers = std::vector<SignedMember>;

// The members of an object document, in order.
SignedMembers MembersOf(const JsonDoc& doc);
// SerializeDocForSignature over members (an object that need not exist as one document).
std::string SerializeMembersForSignature(const SignedMembers& members, const std::vector<std::string>& attributes);

// The names listed by a "signed_attributes" value: the texts of an array, or a text split at
// every "," (empty pieces kept); nothing for null or a missing value.
std::vector<std::string> SignedAttributeNames(const Variant* value);

// A JSON string in the canonical form.
void AppendCanonicalString(std::string& out, std::string_view utf8);

}  // namespace rz::crypto
