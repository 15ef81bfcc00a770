// Copies between the two JSON object models, and text lists read from a variant.
#pragma once

#include <string>
#include <vector>

#include "common/values/json_doc.h"
#include "common/values/super_object.h"

namespace rz {

// Member names that limit what is copied; empty means everything.
using KeyFilter = std::vector<std::string>;

// Fills `target` (an object for an object document, an array otherwise) from `doc`. Member names
// are stored as paths ("x.y" becomes y inside x). In objects doubles stay numbers; in arrays
// they become strings.
void DocVariantToSuperObject(const JsonDoc& doc, const SuperObjectPtr& target, const KeyFilter& filter = {});
// Adds the members or items of `source` (an object or an array; none does nothing) to `target`.
void SuperObjectToDocVariant(const SuperObjectPtr& source, JsonDoc& target, const KeyFilter& filter = {});
// The texts of a JSON array variant, or a text split at every ","; empty texts are left out.
std::vector<std::string> VariantToStringArray(const Variant& value);

}  // namespace rz
