// Search results: one entry with its distinguished name and attributes, and the entries of a
// search with its counters.
#include "ldap/results/ldap_result.h"

#include <algorithm>

#include "common/dates/duration_text.h"
#include "common/heap_bytes.h"
#include "common/text/ascii.h"
#include "ldap/ldap_dn.h"

namespace rz::ldap {

// Passing through SetObjectNameRaw also drops any cached canonical name.
void LdapResult::SetObjectName(std::string_view dn) { SetObjectNameRaw(NormalizeDN(dn)); }

// An empty cache means not yet computed, so a name whose canonical form is empty is converted
// again on each call.
const std::string& LdapResult::CanonicalName() {
  if (canonicalName_.empty()) canonicalName_ = DNToCN(objectName_, false);
  return canonicalName_;
}

LdapAttribute& LdapResult::FindOrAdd(std::string_view name) {
  // Add returns the attribute of that name when there is one: a Find first would look the name
  // up in the pool twice for every attribute of every entry read.
  return attributes_.Add(name);
}

// Counts the entry's own shared block, both name strings and everything in the attribute list.
int64_t LdapResult::HeapBytes() const {
  return SharedObjectHeapBytes<LdapResult>() + HeapBytesOf(objectName_) + HeapBytesOf(canonicalName_) +
         attributes_.HeapBytes();
}

JsonDoc LdapResultList::PublishedProperties() const {
  JsonDoc properties = JsonDoc::NewObject();
  properties.AddMember("Count", Variant::Int32(Count()));
  properties.AddMember("Elapsed", Variant::Text(MicroSecondsToText(elapsedMicroseconds)));
  properties.AddMember("Sent", Variant::Int64(sent));
  properties.AddMember("Recv", Variant::Int64(received));
  return properties;
}

void LdapResultList::Clear() {
  items_.clear();
  // The counters are reset with the entries, so PublishedProperties after Clear reports zeros.
  elapsedMicroseconds = received = sent = 0;
}

// Entries are held by shared_ptr, so the returned reference stays valid while the vector grows.
LdapResult& LdapResultList::Add() { return *items_.emplace_back(std::make_shared<LdapResult>()); }

LdapResult& LdapResultList::AddNamed(std::string dn) {
  LdapResult& result = Add();
  result.SetObjectNameRaw(std::move(dn));
  return result;
}

// Linear search comparing stored names byte for byte, with no normalisation or case folding.
LdapResult* LdapResultList::Find(std::string_view dn) const {
  for (const auto& item : items_)
    if (item->ObjectName() == dn) return item.get();
  return nullptr;
}

LdapResult& LdapResultList::FindOrAdd(std::string_view dn) {
  LdapResult* found = Find(dn);
  // A new entry gets the DN as given, not normalised.
  return found ? *found : AddNamed(std::string(dn));
}

LdapAttribute& LdapResultList::FindOrAddAttribute(std::string_view dn, std::string_view name) {
  return FindOrAdd(dn).FindOrAdd(name);
}

std::vector<std::string> LdapResultList::ObjectNames(bool asCN, bool noSort) const {
  std::vector<std::string> names;
  names.reserve(items_.size());
  for (const auto& item : items_) names.push_back(asCN ? DNToCN(item->ObjectName(), false) : item->ObjectName());
  // Sorted by bytes, so "B" comes before "a".
  if (!noSort) std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> LdapResultList::ObjectAttributes(std::string_view name, LdapAttributeType type,
                                                          std::vector<std::string>* dns) const {
  std::vector<std::string> values;
  if (dns) dns->clear();
  for (const auto& item : items_) {
    std::string value;
    if (type != atUndefined) {
      value = item->Get(type);
    } else if (const LdapAttribute* attribute = item->Find(name)) {
      value = attribute->GetReadable(0);
    }
    // Entries lacking the attribute, or whose first readable value is empty, are skipped entirely,
    // so values and dns stay paired by position.
    if (value.empty()) continue;
    values.push_back(std::move(value));
    if (dns) dns->push_back(item->ObjectName());
  }
  // Sorted only when no DNs are wanted, since sorting would break the pairing with dns.
  if (!dns) std::sort(values.begin(), values.end());
  return values;
}

// Walks each entry's attributes back to front so that Delete(i) only shifts attributes already
// visited.
void LdapResultList::MergeRange(LdapResultList& source) {
  for (const auto& result : source.items_) {
    LdapAttributeList& attributes = result->Attributes();
    for (int i = attributes.Count() - 1; i >= 0; --i) {
      const LdapAttribute& ranged = attributes.Item(i);
      const std::string& name = ranged.Name();
      const size_t semicolon = name.find(';');
      // Only untyped names whose ';' is followed by "range=" in any case qualify;
      // "member;range=0-1499" gives the base "member".
      if (ranged.KnownType() != atUndefined || semicolon == std::string::npos ||
          !SameTextAscii(std::string_view(name).substr(semicolon + 1, 6), "RANGE="))
        continue;
      const std::string base = name.substr(0, semicolon);
      const int baseIndex = attributes.IndexOf(base);
      // Without a value-less base attribute in the same entry, the ranged attribute is left where
      // it is.
      if (baseIndex < 0 || attributes.Item(baseIndex).Count() != 0) continue;
      // Values are appended with duplicates kept to the entry of the same DN in this list, which
      // is created when missing.
      FindOrAddAttribute(result->ObjectName(), base).AddFrom(&ranged);
      attributes.Delete(i);
    }
  }
}

}  // namespace rz::ldap
