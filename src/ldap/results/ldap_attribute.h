// One attribute with its values, and the attributes of one entry with their typed index.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/values/variant.h"
#include "ldap/attribute_flags.h"
#include "ldap/attribute_types.h"

namespace rz::ldap {

enum LdapAddOption : uint8_t { aoAlways, aoAlwaysFast, aoReplaceValue, aoKeepExisting, aoNoDuplicateValue };

class LdapAttribute {
 public:
  // A free-standing attribute: the name is kept as given, the type as given.
  LdapAttribute(std::string name, LdapAttributeType type);
  // An attribute of a list: named by its pooled instance, typed by it.
  explicit LdapAttribute(const PooledName& pooled);
  LdapAttribute(const LdapAttribute&) = default;
  LdapAttribute& operator=(const LdapAttribute&) = default;
  ~LdapAttribute();

  const std::string& Name() const { return name_; }
  const PooledName* Pooled() const { return pooled_; }
  LdapAttributeType KnownType() const { return type_; }
  LdapAttributeTypeStorage KnownTypeStorage() const { return AttributeTypeOf(type_).storage; }
  bool ObjectSidIsDomain() const { return objectSidIsDomain_; }
  const std::vector<std::string>& Values() const { return values_; }
  int Count() const { return static_cast<int>(values_.size()); }

  void SetAttributeType(LdapAttributeType type) { type_ = type; }
  void Clear();
  void Add(std::string_view value, LdapAddOption option = aoAlways);
  void AddFrom(const LdapAttribute* other);
  // Value `index` as readable text (raw for the text and integer kinds); empty outside the range.
  std::string GetReadable(int index) const;
  std::vector<std::string> GetAllReadable() const;
  int FindIndex(std::string_view value) const;
  // What the name and the values take on the heap beyond this object (see common/heap_bytes.h).
  int64_t HeapBytes() const;
  // The BER PartialAttribute; empty without values.
  std::string ExportToAsnSeq() const;
  // The BER PartialAttribute, with an empty SET when there is no value: what a change that
  // deletes or replaces every value of the attribute sends.
  std::string PartialAttribute() const;

 private:
  void Wipe() noexcept;

  std::vector<std::string> values_;
  std::string name_;
  const PooledName* pooled_ = nullptr;
  LdapAttributeType type_ = atUndefined;
  bool objectSidIsDomain_ = false;
};

class LdapAttributeList {
 public:
  LdapAttributeList() = default;
  // Deep copy: the attributes are copied, not shared.
  LdapAttributeList(const LdapAttributeList& other);
  LdapAttributeList& operator=(const LdapAttributeList& other);

  int Count() const { return static_cast<int>(items_.size()); }
  LdapAttribute& Item(int index) const { return *items_.at(index); }
  // The shared handle of an item, for wrappers that must outlive a later change of the list.
  const std::shared_ptr<LdapAttribute>& Shared(int index) const { return items_.at(index); }
  LdapAttributeTypes KnownTypes() const { return knownTypes_; }

  void Clear();
  // By name, ASCII case-insensitive; with ignoreRange "member" finds "member;range=0-1499".
  int IndexOf(std::string_view name, bool ignoreRange = false) const;
  LdapAttribute* Find(std::string_view name, bool ignoreRange = false) const;
  std::string GetByName(std::string_view name) const;
  // First readable value of the attribute of that type, found through the typed index.
  std::string Get(LdapAttributeType type) const;
  LdapAttribute& Add(std::string_view name);
  LdapAttribute& AddValue(std::string_view name, std::string_view value, LdapAddOption option = aoAlways);
  LdapAttribute& AddType(LdapAttributeType type);
  LdapAttribute& AddTypeValue(LdapAttributeType type, std::string_view value, LdapAddOption option = aoAlways);
  // Each value as text (integers in decimal) added to the attribute of the type at the same position;
  // arrays of different lengths add nothing and raise.
  void AddPairs(const std::vector<LdapAttributeType>& types, const std::vector<Variant>& values,
                LdapAddOption option = aoAlways);
  // The unicodePwd value of a password (UTF-16LE in double quotes), appended.
  void AddUnicodePwd(std::string_view password);
  void Delete(int index);
  // What the attributes take on the heap beyond this object, each one's own block included.
  int64_t HeapBytes() const;
  FlagSet GroupTypes() const;
  FlagSet UserAccountControl() const;
  void SetUserAccountControl(FlagSet flags);
  // The raw domain SID of the objectSid attribute, empty when it holds no domain SID.
  std::string DomainObjectSid() const;

 private:
  LdapAttribute& AddNew(const PooledName& pooled);
  void AfterModify();

  std::vector<std::shared_ptr<LdapAttribute>> items_;
  LdapAttributeTypes knownTypes_ = 0;
  // 1-based positions of the first 255 attributes by type; 0 when none.
  std::array<uint8_t, kAttributeTypeCount> typeIndex_{};
};

}  // namespace rz::ldap
