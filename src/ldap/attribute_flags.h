// The enumerations behind the integer attributes (sAMAccountType, groupType, userAccountControl,
// systemFlags, msDS-SupportedEncryptionTypes) and the well-known containers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rz::ldap {

// One value of a flag enumeration: its declared name (with its lower-case prefix) and its integer.
struct FlagValue {
  std::string_view name;
  uint32_t bits;
};

// A set over one enumeration: bit n stands for the value of ordinal n.
using FlagSet = uint32_t;

enum class FlagKind : uint8_t { SamAccountType, GroupType, UserAccountControl, SystemFlag, SupportedEncryptionType };
std::span<const FlagValue> FlagValues(FlagKind kind);

// Each value whose bits are all present, in table order; unnamed bits are ignored.
FlagSet FlagsFromInteger(FlagKind kind, uint32_t value);
// The text read as a decimal integer first; anything else gives the empty set.
FlagSet FlagsFromText(FlagKind kind, std::string_view text);
uint32_t FlagsValue(FlagKind kind, FlagSet set);

// The name a value shows: its declared name without the lower-case prefix ("NormalAccount").
std::string_view FlagText(std::string_view declaredName);

enum SamAccountType : uint8_t {
  satUnknown,
  satGroup,
  satNonSecurityGroup,
  satAlias,
  satNonSecurityAlias,
  satUserAccount,
  satMachineAccount,
  satTrustAccount,
  satAppBasicGroup,
  satAppQueryGroup
};
SamAccountType SamAccountTypeFromInteger(uint32_t value);
void AppendSamAccountType(SamAccountType type, std::string& out);

enum UserAccountControl : uint8_t {
  uacScript,
  uacAccountDisable,
  uacHomeDirRequired,
  uacLockedOut,
  uacPasswordNotRequired,
  uacPasswordCannotChange,
  uacPasswordUnencrypted,
  uacTempDuplicateAccount,
  uacNormalAccount,
  uacInterDomainTrusted,
  uacWorkstationTrusted,
  uacServerTrusted,
  uacPasswordDoNotExpire,
  uacLogonAccount,
  uacSmartcardRequired,
  uacKerberosTrustedForDelegation,
  uacKerberosNotDelegated,
  uacKerberosDesOnly,
  uacKerberosRequirePreAuth,
  uacPasswordExpired,
  uacKerberosTrustedToDelegate,
  uacKerberosNoPac,
  uacPartialSecretsRodc,
  uacUserUseAesKeys
};

// The well-known containers of a domain and the GUIDs naming them in wellKnownObjects.
struct KnownObject {
  std::string_view name;
  std::string_view guid;  // 32 upper-case hexadecimal digits
};
std::span<const KnownObject> KnownObjects();

}  // namespace rz::ldap
