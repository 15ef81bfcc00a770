// The attributes the client knows by name, their storage kinds, and the shared pool of names.
#include "ldap/attribute_types.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/fork_safety.h"
#include "common/text/ascii.h"
#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

// The table is indexed by LdapAttributeType ordinal, and its size is kAttributeTypeCount. Entry 0
// (atUndefined) has an empty name and is never put into the pool.
constexpr std::array<AttributeTypeInfo, kAttributeTypeCount> kTypes = {{
    {"", atsAny},
    {"distinguishedName", atsRawUtf8},
    {"objectClass", atsRawUtf8},
    {"objectCategory", atsRawUtf8},
    {"alias", atsRawUtf8},
    {"name", atsRawUtf8},
    {"cn", atsRawUtf8},
    {"sn", atsRawUtf8},
    {"givenName", atsRawUtf8},
    {"displayName", atsRawUtf8},
    {"userPrincipalName", atsRawUtf8},
    {"userAccountControl", atsIntegerUserAccountControl},
    {"msDS-SupportedEncryptionTypes", atsIntegerMsdsSupportedEncryptionTypes},
    {"systemFlags", atsIntegerSystemFlags},
    {"sAMAccountName", atsRawUtf8},
    {"sAMAccountType", atsIntegerAccountType},
    {"adminCount", atsInteger},
    {"description", atsRawUtf8},
    {"generationQualifier", atsRawUtf8},
    {"initials", atsRawUtf8},
    {"o", atsRawUtf8},
    {"ou", atsRawUtf8},
    {"mail", atsRawUtf8},
    {"memberOf", atsRawUtf8},
    {"c", atsRawUtf8},
    {"l", atsRawUtf8},
    {"st", atsRawUtf8},
    {"street", atsRawUtf8},
    {"telephoneNumber", atsRawUtf8},
    {"title", atsRawUtf8},
    {"serialNumber", atsRawUtf8},
    {"member", atsRawUtf8},
    {"owner", atsRawUtf8},
    {"groupType", atsIntegerGroupType},
    {"primaryGroupID", atsInteger},
    {"nTSecurityDescriptor", atsSecurityDescriptor},
    {"objectSid", atsSid},
    {"objectGUID", atsGuid},
    {"logonCount", atsInteger},
    {"badPwdCount", atsInteger},
    {"dNSHostName", atsRawUtf8},
    {"accountExpires", atsFileTime},
    {"badPasswordTime", atsFileTime},
    {"lastLogon", atsFileTime},
    {"lastLogonTimestamp", atsFileTime},
    {"lastLogoff", atsFileTime},
    {"lockoutTime", atsFileTime},
    {"pwdLastSet", atsFileTime},
    {"ms-MCS-AdmPwdExpirationTime", atsFileTime},
    {"whenCreated", atsTextTime},
    {"whenChanged", atsTextTime},
    {"operatingSystem", atsRawUtf8},
    {"operatingSystemVersion", atsRawUtf8},
    {"servicePrincipalName", atsRawUtf8},
    {"unicodePwd", atsUnicodePwd},
    {"accountNameHistory", atsRawUtf8},
    {"tokenGroups", atsSid},
}};

// These are extra names for types that are already known. They are added with the text "dup alt ",
// so a name that clashes with a main name, ignoring case, makes the pool's constructor throw.
constexpr std::pair<std::string_view, LdapAttributeType> kAlternativeNames[] = {
    {"surname", atSurName},
    {"countryName", atCountryName},
    {"localityName", atLocalityName},
    {"stateOrProvinceName", atStateName},
    {"streetAddress", atStreetAddress},
    {"organizationName", atOrganizationName},
    {"organizationalUnitName", atOrganizationUnitName},
};

// Lookups run for every attribute of every search answer: hashed without case and without
// building a key.
struct CaseInsensitiveHash {
  using is_transparent = void;
  // Each byte is lowered before the FNV-1a step, so "CN" and "cn" hash alike, which
  // CaseInsensitiveEqual requires. Both functors are transparent, so find() can take a string_view
  // without first building a std::string.
  size_t operator()(std::string_view key) const noexcept {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (char c : key) hash = (hash ^ static_cast<unsigned char>(ToLowerAscii(c))) * 1099511628211ull;
    return static_cast<size_t>(hash);
  }
};
struct CaseInsensitiveEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return SameTextAscii(a, b); }
};

class NamePool {
 public:
  // The pool is filled in this order: every known type name (recorded in byType_), then the
  // alternative names, then two names typed atUndefined. A duplicate that differs only in case
  // throws ELdap, with the given text followed by the name.
  NamePool() {
    names_.reserve(128);
    for (int type = 1; type < kAttributeTypeCount; ++type) {
      const auto known = static_cast<LdapAttributeType>(type);
      byType_[type] = &AddNew(kTypes[type].name, known, "dup ");
    }
    for (const auto& [name, type] : kAlternativeNames) AddNew(name, type, "dup alt ");
    AddNew("objectName", atUndefined, "dup ");
    AddNew("canonicalName", atUndefined, "dup ");
  }

  // A shared lock lets many lookups run at once.
  const PooledName* Find(std::string_view name) const {
    std::shared_lock lock(mutex_);
    return FindLocked(name);
  }

  // The first lookup runs under a shared lock, and the exclusive lock is taken only on a miss. The
  // second lookup is needed because another thread may add the same name in between. Without it,
  // AddNew would replace that entry and free an instance that callers already hold by address.
  const PooledName& Intern(std::string_view name, bool* added) {
    if (const PooledName* found = Find(name)) {
      if (added) *added = false;
      return *found;
    }
    std::unique_lock lock(mutex_);
    const PooledName* found = FindLocked(name);  // another thread may have added it meanwhile
    if (added) *added = !found;
    return found ? *found : AddNew(name, atUndefined, nullptr);
  }

  // at() throws std::out_of_range for an ordinal of kAttributeTypeCount or more. The slot for
  // atUndefined stays null.
  const PooledName* ByType(LdapAttributeType type) const { return byType_.at(type); }

 private:
  // The caller must hold mutex_ in either mode.
  const PooledName* FindLocked(std::string_view name) const {
    auto it = names_.find(name);
    return it == names_.end() ? nullptr : it->second.get();
  }

  // Each PooledName lives on the heap, so its address stays fixed when the map rehashes. If the
  // name already exists and duplicateText is null, the old instance is replaced, so this must only
  // happen when the name is known to be absent.
  const PooledName& AddNew(std::string_view name, LdapAttributeType type, const char* duplicateText) {
    auto [it, inserted] = names_.try_emplace(std::string(name), nullptr);
    if (!inserted && duplicateText) throw ELdap(duplicateText + std::string(name));
    it->second = std::make_unique<PooledName>(PooledName{std::string(name), type});
    return *it->second;
  }

  // It is mutable so that the const Find can lock it.
  mutable ForkSafeSharedMutex mutex_{AtFork::Wait};
  std::unordered_map<std::string, std::unique_ptr<PooledName>, CaseInsensitiveHash, CaseInsensitiveEqual> names_;
  // The slots start null, and the constructor fills ordinals 1 and up.
  std::array<const PooledName*, kAttributeTypeCount> byType_{};
};

// Every public function below goes through this single instance.
NamePool& Pool() {
  static constinit ForkSafeLazy<NamePool> pool;
  return pool.Get();
}

}  // namespace

// at() throws for an ordinal outside the table.
const AttributeTypeInfo& AttributeTypeOf(LdapAttributeType type) { return kTypes.at(type); }

const PooledName* FindPooledName(std::string_view name) { return Pool().Find(name); }
const PooledName& InternName(std::string_view name, bool* added) { return Pool().Intern(name, added); }
const PooledName* PooledTypeName(LdapAttributeType type) { return Pool().ByType(type); }

// An empty name returns atUndefined without a lookup. A name the pool lacks gives null, which
// AttributeTypeFromInterned also maps to atUndefined.
LdapAttributeType AttributeNameType(std::string_view name) {
  return name.empty() ? atUndefined : AttributeTypeFromInterned(FindPooledName(name));
}

// Bit 0 (atUndefined) and bits of kAttributeTypeCount or more are ignored. The names come out in
// ordinal order and spelled as in kTypes: TypeBit(atCommonName) | TypeBit(atMail) gives {"cn",
// "mail"}.
std::vector<std::string> AttributeTypesToNames(LdapAttributeTypes types) {
  std::vector<std::string> names;
  for (int type = 1; type < kAttributeTypeCount; ++type)
    if (types & TypeBit(static_cast<LdapAttributeType>(type)))
      names.push_back(PooledTypeName(static_cast<LdapAttributeType>(type))->text);
  return names;
}

}  // namespace rz::ldap
