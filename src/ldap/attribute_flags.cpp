// The enumerations behind the integer attributes and the well-known containers.
#include "ldap/attribute_flags.h"

#include "common/text/ascii.h"
#include "common/text/text_numbers.h"

namespace rz::ldap {
namespace {

// The position of each entry is its SamAccountType ordinal: SamAccountTypeFromInteger casts the
// index it finds to the enum, and AppendSamAccountType indexes this table by the enum. Reordering
// the entries or inserting one would therefore change both.
constexpr FlagValue kSamAccountTypes[] = {
    {"satUnknown", 0},
    {"satGroup", 0x10000000},
    {"satNonSecurityGroup", 0x10000001},
    {"satAlias", 0x20000000},
    {"satNonSecurityAlias", 0x20000001},
    {"satUserAccount", 0x30000000},
    {"satMachineAccount", 0x30000001},
    {"satTrustAccount", 0x30000002},
    {"satAppBasicGroup", 0x40000000},
    {"satAppQueryGroup", 0x40000001},
};

// The entry at position n is bit n of a groupType FlagSet. Any FlagSet already stored depends on
// this order.
constexpr FlagValue kGroupTypes[] = {
    {"gtBuiltIn", 0x1},   {"gtGlobal", 0x2},    {"gtDomainLocal", 0x4},     {"gtUniversal", 0x8},
    {"gtAppBasic", 0x10}, {"gtAppQuery", 0x20}, {"gtSecurity", 0x80000000},
};

// The order follows the UserAccountControl enum, so an enum value is its bit index in a FlagSet.
// There are 24 entries, which fit the 32-bit FlagSet.
constexpr FlagValue kUserAccountControls[] = {
    {"uacScript", 0x1},
    {"uacAccountDisable", 0x2},
    {"uacHomeDirRequired", 0x8},
    {"uacLockedOut", 0x10},
    {"uacPasswordNotRequired", 0x20},
    {"uacPasswordCannotChange", 0x40},
    {"uacPasswordUnencrypted", 0x80},
    {"uacTempDuplicateAccount", 0x100},
    {"uacNormalAccount", 0x200},
    {"uacInterDomainTrusted", 0x800},
    {"uacWorkstationTrusted", 0x1000},
    {"uacServerTrusted", 0x2000},
    {"uacPasswordDoNotExpire", 0x10000},
    {"uacLogonAccount", 0x20000},
    {"uacSmartcardRequired", 0x40000},
    {"uacKerberosTrustedForDelegation", 0x80000},
    {"uacKerberosNotDelegated", 0x100000},
    {"uacKerberosDesOnly", 0x200000},
    {"uacKerberosRequirePreAuth", 0x400000},
    {"uacPasswordExpired", 0x800000},
    {"uacKerberosTrustedToDelegate", 0x1000000},
    {"uacKerberosNoPac", 0x2000000},
    {"uacPartialSecretsRodc", 0x4000000},
    {"uacUserUseAesKeys", 0x80000000},
};

// As in the other tables, the position of an entry is its bit in a FlagSet of this kind.
constexpr FlagValue kSystemFlags[] = {
    {"sfAttrNotReplicated", 0x1},
    {"sfAttrReqPartialSetMember", 0x2},
    {"sfAttrIsConstructed", 0x4},
    {"sfAttrIsOperational", 0x8},
    {"sfSchemaBaseObject", 0x10},
    {"sfAttrIsRdn", 0x20},
    {"sfDomainDisallowMove", 0x4000000},
    {"sfDomainDisallowRename", 0x8000000},
    {"sfConfigAllowLimitedMove", 0x10000000},
    {"sfConfigAllowMove", 0x20000000},
    {"sfConfigAllowRename", 0x40000000},
    {"sfConfigDisallowDelete", 0x80000000},
};

// Each entry's position is its FlagSet bit. FlagsFromInteger keeps every entry whose bits are all
// present in the value.
constexpr FlagValue kSupportedEncryptionTypes[] = {
    {"metDesCbcCrc", 0x1},         {"metDecCbcMd5", 0x2},          {"metRc4Hmac", 0x4},
    {"metAes128CtsHmacSha1", 0x8}, {"metAes256CtsHmacSha1", 0x10},
};

// KnownObjects hands out these entries in this order. Each GUID is kept as text, not as bytes.
constexpr KnownObject kKnownObjects[] = {
    {"lkoComputers", "AA312825768811D1ADED00C04FD8D5CD"},
    {"lkoDeletedObjects", "18E2EA80684F11D2B9AA00C04F79F805"},
    {"lkoDomainControllers", "A361B2FFFFD211D1AA4B00C04FD7D83A"},
    {"lkoForeignSecurityPrincipals", "22B70C67D56E4EFB91E9300FCA3DC1AA"},
    {"lkoInfrastructure", "2FBAC1870ADE11D297C400C04FD8D5CD"},
    {"lkoLostAndFound", "AB8153B7768811D1ADED00C04FD8D5CD"},
    {"lkoMicrosoftProgramData", "F4BE92A4C777485E878E9421D53087DB"},
    {"lkoNtdsQuotas", "6227F0AF1FC2410D8E3BB10615BB5B0F"},
    {"lkoProgramData", "09460C08AE1E4A4EA0F64AEE7DAA1E5A"},
    {"lkoSystems", "AB1D30F3768811D1ADED00C04FD8D5CD"},
    {"lkoUsers", "A9D1CA15768811D1ADED00C04FD8D5CD"},
    {"lkoManagedServiceAccounts", "1EB93889E40C45DF9F0C64D23BBB6237"},
};

}  // namespace

// A FlagKind outside the switch gets an empty span. For such a kind, the loops below run zero
// times, so FlagsFromInteger gives the empty set and FlagsValue gives 0.
std::span<const FlagValue> FlagValues(FlagKind kind) {
  switch (kind) {
    case FlagKind::SamAccountType:
      return kSamAccountTypes;
    case FlagKind::GroupType:
      return kGroupTypes;
    case FlagKind::UserAccountControl:
      return kUserAccountControls;
    case FlagKind::SystemFlag:
      return kSystemFlags;
    case FlagKind::SupportedEncryptionType:
      return kSupportedEncryptionTypes;
  }
  return {};
}

// Entries whose bits are 0 are skipped, because (value & 0) == 0 would mark them for every value.
// For example, UserAccountControl 0x202 matches uacAccountDisable (0x2, ordinal 1) and
// uacNormalAccount (0x200, ordinal 8), giving the set 0x102.
FlagSet FlagsFromInteger(FlagKind kind, uint32_t value) {
  FlagSet set = 0;
  const auto values = FlagValues(kind);
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i].bits && (value & values[i].bits) == values[i].bits) set |= FlagSet{1} << i;
  return set;
}

// The cast keeps only the low 32 bits of the parsed number. A parse that fails gives the empty
// set.
FlagSet FlagsFromText(FlagKind kind, std::string_view text) {
  const auto value = ParseInt64(text);
  return value ? FlagsFromInteger(kind, static_cast<uint32_t>(*value)) : 0;
}

// This is the inverse of FlagsFromInteger: each set bit adds the bits of the entry at that
// ordinal, so 0x102 gives back 0x202. Set bits past the end of the table are ignored.
uint32_t FlagsValue(FlagKind kind, FlagSet set) {
  uint32_t value = 0;
  const auto values = FlagValues(kind);
  for (size_t i = 0; i < values.size(); ++i)
    if (set & (FlagSet{1} << i)) value |= values[i].bits;
  return value;
}

// The leading run of ASCII lower-case letters is dropped: "uacNormalAccount" becomes
// "NormalAccount". A name that is all lower case gives an empty view.
std::string_view FlagText(std::string_view declaredName) {
  size_t prefix = 0;
  while (prefix < declaredName.size() && IsLowerAscii(declaredName[prefix])) ++prefix;
  return declaredName.substr(prefix);
}

// The value must match exactly, and the search starts at 1. Both 0 and any value not in the table
// therefore give satUnknown.
SamAccountType SamAccountTypeFromInteger(uint32_t value) {
  for (size_t i = 1; i < std::size(kSamAccountTypes); ++i)
    if (kSamAccountTypes[i].bits == value) return static_cast<SamAccountType>(i);
  return satUnknown;
}

// The table is indexed by the enum's ordinal. For example, satUserAccount appends "UserAccount".
void AppendSamAccountType(SamAccountType type, std::string& out) { out += FlagText(kSamAccountTypes[type].name); }

std::span<const KnownObject> KnownObjects() { return kKnownObjects; }

}  // namespace rz::ldap
