// Search results: one entry with its distinguished name and attributes, and the entries of a
// search with its counters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/values/json_doc.h"
#include "ldap/results/ldap_attribute.h"

namespace rz::ldap {

class LdapResult {
 public:
  const std::string& ObjectName() const { return objectName_; }
  // Stores the normal form of `dn` (empty for a DN that cannot be normalised).
  void SetObjectName(std::string_view dn);
  // Stores `dn` as given.
  void SetObjectNameRaw(std::string dn) {
    objectName_ = std::move(dn);
    canonicalName_.clear();
  }
  // Computed once from the object name; raises ELdap for a name that does not parse.
  const std::string& CanonicalName();
  void SetCanonicalNameIfEmpty(std::string name) {
    if (canonicalName_.empty()) canonicalName_ = std::move(name);
  }
  LdapAttributeList& Attributes() { return attributes_; }
  const LdapAttributeList& Attributes() const { return attributes_; }
  std::string Get(LdapAttributeType type) const { return attributes_.Get(type); }
  LdapAttribute* Find(std::string_view name, bool ignoreRange = false) const {
    return attributes_.Find(name, ignoreRange);
  }
  LdapAttribute& FindOrAdd(std::string_view name);
  // What this entry takes on the heap: its own block (as a list holds it) and all it owns.
  int64_t HeapBytes() const;

 private:
  std::string objectName_;
  std::string canonicalName_;
  LdapAttributeList attributes_;
};

class LdapResultList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  LdapResult& Item(int index) const { return *items_.at(index); }
  // The shared handle of an item, for wrappers that must outlive a later change of the list.
  const std::shared_ptr<LdapResult>& Shared(int index) const { return items_.at(index); }

  int64_t elapsedMicroseconds = 0;
  int64_t received = 0;
  int64_t sent = 0;

  // The counters as a log or a status page shows them, in this order: "Count", "Elapsed" (as
  // duration text such as "1.25ms"), "Sent" and "Recv".
  JsonDoc PublishedProperties() const;

  void Clear();
  LdapResult& Add();
  LdapResult& AddNamed(std::string dn);
  LdapResult* Find(std::string_view dn) const;
  LdapResult& FindOrAdd(std::string_view dn);
  LdapAttribute& FindOrAddAttribute(std::string_view dn, std::string_view name);
  // Every object name, as canonical names with asCN, sorted by bytes unless noSort.
  std::vector<std::string> ObjectNames(bool asCN, bool noSort) const;
  // The first readable value of the attribute (by type unless atUndefined, else by name) of each
  // result holding a non-empty one, with the result's DN in `dns` when asked.
  std::vector<std::string> ObjectAttributes(std::string_view name, LdapAttributeType type,
                                            std::vector<std::string>* dns = nullptr) const;
  // Moves the values of "name;range=..." attributes of `source` onto "name" here, when the
  // source entry holds "name" without values.
  void MergeRange(LdapResultList& source);

 private:
  std::vector<std::shared_ptr<LdapResult>> items_;
};

}  // namespace rz::ldap
