// One attribute with its values, and the attributes of one entry with their typed index.
#include "ldap/results/ldap_attribute.h"

#include <algorithm>

#include "common/heap_bytes.h"
#include "common/secret_text.h"
#include "common/text/ascii.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/ldap_error.h"
#include "ldap/ldap_values.h"
#include "ldap/readable/readable_values.h"

namespace rz::ldap {

LdapAttribute::LdapAttribute(std::string name, LdapAttributeType type) : name_(std::move(name)), type_(type) {}

LdapAttribute::LdapAttribute(const PooledName& pooled) : name_(pooled.text), pooled_(&pooled), type_(pooled.type) {}

// Destruction wipes password values before the strings release their memory.
LdapAttribute::~LdapAttribute() { Wipe(); }

void LdapAttribute::Wipe() noexcept {
  // Only unicodePwd values are overwritten; values of every other type are freed as they are.
  if (type_ == atUnicodePwd)
    for (std::string& value : values_) WipeText(value);
}

void LdapAttribute::Clear() {
  Wipe();
  values_.clear();
}

// aoAlways and aoAlwaysFast both append unconditionally here. aoKeepExisting adds only to an empty
// attribute. aoNoDuplicateValue runs a byte-exact linear search first.
void LdapAttribute::Add(std::string_view value, LdapAddOption option) {
  switch (option) {
    case aoAlways:
    case aoAlwaysFast:
      break;
    case aoReplaceValue:
      // With values {"512"} and value "512" nothing changes. With {"512","514"} and "512" both are
      // cleared, then "512" is appended, leaving one value.
      if (values_.size() == 1 && values_[0] == value) return;
      Clear();
      break;
    case aoKeepExisting:
      if (!values_.empty()) return;
      break;
    case aoNoDuplicateValue:
      if (FindIndex(value) >= 0) return;
      break;
  }
  // The flag is recomputed for each value added, so it describes the last value added.
  if (type_ == atObjectSid) objectSidIsDomain_ = IsDomainSid(value);
  values_.emplace_back(value);
}

void LdapAttribute::AddFrom(const LdapAttribute* other) {
  if (!other) return;
  // Values go in with aoAlways, so values equal to ones already here are kept as duplicates.
  for (const std::string& value : other->values_) Add(value);
}

std::string LdapAttribute::GetReadable(int index) const {
  if (index < 0 || index >= Count()) return {};
  const std::string& value = values_[index];
  const LdapAttributeTypeStorage storage = KnownTypeStorage();
  // The storage kinds from atsRawUtf8 through atsIntegerAccountType are returned as stored, which
  // depends on the enum listing those kinds next to each other.
  if (storage >= atsRawUtf8 && storage <= atsIntegerAccountType) return value;
  return AttributeValueMakeReadable(value, storage);
}

std::vector<std::string> LdapAttribute::GetAllReadable() const {
  std::vector<std::string> readable;
  readable.reserve(values_.size());
  for (int i = 0; i < Count(); ++i) readable.push_back(GetReadable(i));
  return readable;
}

// Byte-exact comparison with no case folding; -1 when the value is absent.
int LdapAttribute::FindIndex(std::string_view value) const {
  const auto found = std::find(values_.begin(), values_.end(), value);
  return found == values_.end() ? -1 : static_cast<int>(found - values_.begin());
}

// Unlike PartialAttribute, an attribute without values yields an empty string, so nothing is
// written for it.
std::string LdapAttribute::ExportToAsnSeq() const { return values_.empty() ? std::string() : PartialAttribute(); }

// Layout is SEQUENCE { OCTET STRING name, SET { OCTET STRING value, ... } }. The SET content is
// built first so it can be wrapped with its length.
std::string LdapAttribute::PartialAttribute() const {
  std::string set;
  for (const std::string& value : values_) AppendBer(set, ber::kOctetString, value);
  std::string content = BerElement(ber::kOctetString, name_);
  AppendBer(content, ber::kSet, set);
  return BerElement(ber::kSequence, content);
}

int64_t LdapAttribute::HeapBytes() const {
  int64_t bytes = HeapBytesOf(name_) + HeapBytesOf(values_);
  for (const std::string& value : values_) bytes += HeapBytesOf(value);
  return bytes;
}

int64_t LdapAttributeList::HeapBytes() const {
  int64_t bytes = HeapBytesOf(items_);
  // Each item counts the shared block (control block with the attribute) plus what the attribute
  // itself owns.
  for (const auto& item : items_) bytes += SharedObjectHeapBytes<LdapAttribute>() + item->HeapBytes();
  return bytes;
}

LdapAttributeList::LdapAttributeList(const LdapAttributeList& other) { *this = other; }

// The typed index and type mask can be copied as they are because the copies sit at the same
// positions.
LdapAttributeList& LdapAttributeList::operator=(const LdapAttributeList& other) {
  if (this == &other) return *this;
  std::vector<std::shared_ptr<LdapAttribute>> copies;
  copies.reserve(other.items_.size());
  // Fresh shared attributes, so handles taken through the source's Shared() keep pointing at the
  // source's attributes.
  for (const auto& item : other.items_) copies.push_back(std::make_shared<LdapAttribute>(*item));
  items_ = std::move(copies);
  knownTypes_ = other.knownTypes_;
  typeIndex_ = other.typeIndex_;
  return *this;
}

void LdapAttributeList::Clear() {
  items_.clear();
  knownTypes_ = 0;
  typeIndex_ = {};
}

// With ignoreRange a name matches only when ';' follows the prefix. "member" finds
// "member;range=0-1499" but neither "member" itself nor "memberOf;x". Otherwise equal names share
// one PooledName, so a pointer comparison stands in for a text comparison.
int LdapAttributeList::IndexOf(std::string_view name, bool ignoreRange) const {
  if (name.empty()) return -1;
  if (ignoreRange) {
    for (int i = 0; i < Count(); ++i) {
      const std::string& candidate = items_[i]->Name();
      if (candidate.size() > name.size() && candidate[name.size()] == ';' &&
          SameTextAscii(std::string_view(candidate).substr(0, name.size()), name))
        return i;
    }
    return -1;
  }
  // A single attribute is compared by text directly, skipping the pool lookup.
  if (items_.size() == 1) return SameTextAscii(items_[0]->Name(), name) ? 0 : -1;
  const PooledName* pooled = FindPooledName(name);
  // A name absent from the pool cannot belong to any attribute here.
  if (!pooled) return -1;
  for (int i = 0; i < Count(); ++i)
    if (items_[i]->Pooled() == pooled) return i;
  return -1;
}

LdapAttribute* LdapAttributeList::Find(std::string_view name, bool ignoreRange) const {
  const int index = IndexOf(name, ignoreRange);
  return index < 0 ? nullptr : items_[index].get();
}

std::string LdapAttributeList::GetByName(std::string_view name) const {
  const LdapAttribute* attribute = Find(name);
  return attribute ? attribute->GetReadable(0) : std::string();
}

std::string LdapAttributeList::Get(LdapAttributeType type) const {
  // typeIndex_ holds position plus one, so 0 means absent; for example, 3 reads items_[2]. An
  // attribute placed after the first 255 gives empty here.
  if (type == atUndefined || typeIndex_[type] == 0) return {};
  return items_[typeIndex_[type] - 1]->GetReadable(0);
}

LdapAttribute& LdapAttributeList::AddNew(const PooledName& pooled) {
  items_.push_back(std::make_shared<LdapAttribute>(pooled));
  knownTypes_ |= TypeBit(pooled.type);
  // Positions above 255 do not fit in a uint8_t, so those attributes are found by name only. Each
  // addition of a type overwrites its slot, so the index points at the latest attribute of that
  // type, as AfterModify also gives.
  if (items_.size() <= 255) typeIndex_[pooled.type] = static_cast<uint8_t>(items_.size());
  return *items_.back();
}

LdapAttribute& LdapAttributeList::Add(std::string_view name) {
  // An empty name raises instead of creating a nameless attribute.
  if (name.empty()) throw ELdap("Unexpected TLdapAttributeList.Add('')");
  bool added = false;
  // A name new to the pool cannot belong to an existing attribute, so the scan is skipped when
  // `added` is set.
  const PooledName& pooled = InternName(name, &added);
  if (!added)
    for (const auto& item : items_)
      if (item->Pooled() == &pooled) return *item;
  return AddNew(pooled);
}

LdapAttribute& LdapAttributeList::AddValue(std::string_view name, std::string_view value, LdapAddOption option) {
  LdapAttribute& attribute = Add(name);
  attribute.Add(value, option);
  return attribute;
}

LdapAttribute& LdapAttributeList::AddType(LdapAttributeType type) {
  if (type == atUndefined) throw ELdap("TLdapAttributeList.Add(atUndefined)");
  // Reuses the indexed attribute of that type; otherwise a new one is created under the type's
  // pooled name.
  if (typeIndex_[type]) return *items_[typeIndex_[type] - 1];
  return AddNew(*PooledTypeName(type));
}

LdapAttribute& LdapAttributeList::AddTypeValue(LdapAttributeType type, std::string_view value, LdapAddOption option) {
  LdapAttribute& attribute = AddType(type);
  attribute.Add(value, option);
  return attribute;
}

void LdapAttributeList::AddPairs(const std::vector<LdapAttributeType>& types, const std::vector<Variant>& values,
                                 LdapAddOption option) {
  // The lengths are checked before any addition, so a mismatch leaves the list unchanged.
  if (types.size() != values.size()) throw ELdap("Inconsistent TLdapAttributeList.Add");
  for (size_t i = 0; i < types.size(); ++i) AddTypeValue(types[i], values[i].ToText(), option);
}

void LdapAttributeList::AddUnicodePwd(std::string_view password) {
  // The value lands in an atUnicodePwd attribute, so it is wiped on Clear and on destruction.
  AddTypeValue(atUnicodePwd, LdapUnicodePwd(password).str());
}

void LdapAttributeList::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  // Erasing shifts every later position down, so the whole typed index is rebuilt.
  items_.erase(items_.begin() + index);
  AfterModify();
}

// Both the type mask and the index are rebuilt from the first 255 attributes only. Example:
// deleting item 0 of [objectClass, cn] leaves cn indexed as 1.
void LdapAttributeList::AfterModify() {
  knownTypes_ = 0;
  typeIndex_ = {};
  const int indexed = std::min(Count(), 255);
  for (int i = 0; i < indexed; ++i) {
    const LdapAttributeType type = items_[i]->KnownType();
    knownTypes_ |= TypeBit(type);
    if (type != atUndefined) typeIndex_[type] = static_cast<uint8_t>(i + 1);
  }
}

FlagSet LdapAttributeList::GroupTypes() const { return FlagsFromText(FlagKind::GroupType, Get(atGroupType)); }

FlagSet LdapAttributeList::UserAccountControl() const {
  return FlagsFromText(FlagKind::UserAccountControl, Get(atUserAccountControl));
}

void LdapAttributeList::SetUserAccountControl(FlagSet flags) {
  // aoReplaceValue keeps a single equal value untouched and otherwise drops the old values, so the
  // attribute ends with one decimal value.
  AddTypeValue(atUserAccountControl, std::to_string(FlagsValue(FlagKind::UserAccountControl, flags)), aoReplaceValue);
}

std::string LdapAttributeList::DomainObjectSid() const {
  // Goes through the typed index rather than Get, because Get returns readable text, not the raw
  // SID bytes.
  if (!typeIndex_[atObjectSid]) return {};
  const LdapAttribute& sid = *items_[typeIndex_[atObjectSid] - 1];
  return sid.ObjectSidIsDomain() && sid.Count() ? sid.Values()[0] : std::string();
}

}  // namespace rz::ldap
