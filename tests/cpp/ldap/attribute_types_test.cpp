// Attribute types, flag enumerations, and readable values.
#include "ldap/attribute_types.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ldap/attribute_flags.h"
#include "ldap/readable/readable_values.h"

namespace rz::ldap {
namespace {

// Windows file time of a Unix time, as text: ticks of 100 ns counted from 1601, so FileTimeOf(0)
// is "116444736000000000", which reads as 1970-01-01 below.
std::string FileTimeOf(int64_t unixSeconds) { return std::to_string(unixSeconds * 10000000 + 116444736000000000); }

TEST(AttributeTypes, NamesAndPool) {
  // Name lookup ignores case, and names outside the table, the empty one included, give
  // atUndefined.
  for (const char* name : {"CN", "cn", "Cn"}) EXPECT_EQ(AttributeNameType(name), atCommonName);
  EXPECT_EQ(AttributeNameType("surname"), atSurName);
  EXPECT_EQ(AttributeNameType("ORGANIZATIONALUNITNAME"), atOrganizationUnitName);
  EXPECT_EQ(AttributeNameType("msds-supportedencryptiontypes"), atMsdsSupportedEncryptionTypes);
  for (const char* name : {"objectName", "canonicalName", "foo", ""}) EXPECT_EQ(AttributeNameType(name), atUndefined);
  // atUndefined adds no name, and the names come out in their lower-case table form.
  EXPECT_EQ(AttributeTypesToNames(TypeBit(atUndefined) | TypeBit(atCommonName) | TypeBit(atMail)),
            (std::vector<std::string>{"cn", "mail"}));
  // Every type has its own name, and the pool hands out that one instance for every case form.
  std::set<std::string> names;
  // Starts at 1, leaving out type 0; each name must be unique, be the type's own pooled instance,
  // and map back to its type.
  for (int type = 1; type < kAttributeTypeCount; ++type) {
    const auto known = static_cast<LdapAttributeType>(type);
    const std::string name(AttributeTypeOf(known).name);
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(FindPooledName(name), PooledTypeName(known));
    EXPECT_EQ(AttributeNameType(name), known);
  }
  EXPECT_EQ(AttributeTypeOf(atTokenGroups).storage, atsSid);
  EXPECT_EQ(AttributeTypeOf(atWhenChanged).storage, atsTextTime);
}

TEST(AttributeTypes, PoolIsSharedAcrossThreads) {
  bool added = false;
  // The first intern reports added and keeps that spelling; an upper-case repeat returns the same
  // object without adding.
  const PooledName& first = InternName("x-Pool-Test", &added);
  EXPECT_TRUE(added);
  EXPECT_EQ(&InternName("X-POOL-TEST", &added), &first);
  EXPECT_FALSE(added);
  EXPECT_EQ(first.text, "x-Pool-Test");
  std::vector<std::thread> threads;
  std::vector<const PooledName*> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Eight threads intern the same 2000 names at once; all must end with one address for
      // NAME1999.
      for (int i = 0; i < 2000; ++i) InternName("name" + std::to_string(i));
      seen[t] = &InternName("NAME1999");
    });
  for (auto& thread : threads) thread.join();
  for (const PooledName* name : seen) EXPECT_EQ(name, seen[0]);
}

TEST(AttributeFlags, FromAndToIntegers) {
  // A FlagSet holds positions in the flag enumeration, not raw bits: 0x10200 becomes two
  // positions, and FlagsValue turns them back.
  const FlagSet normalNoExpire = FlagsFromInteger(FlagKind::UserAccountControl, 0x10200);
  EXPECT_EQ(normalNoExpire, (1u << uacNormalAccount) | (1u << uacPasswordDoNotExpire));
  EXPECT_EQ(FlagsValue(FlagKind::UserAccountControl, normalNoExpire), 0x10200u);
  EXPECT_EQ(FlagsFromInteger(FlagKind::UserAccountControl, 0x4), 0u);
  EXPECT_EQ(FlagsFromInteger(FlagKind::UserAccountControl, 0x80000000), 1u << uacUserUseAesKeys);
  // The text is read as a signed 32-bit number: -2147483646 is 0x80000002, whose bits land at
  // positions 1 and 6; text that is no number gives no flags.
  EXPECT_EQ(FlagsFromText(FlagKind::GroupType, "-2147483646"), (1u << 1) | (1u << 6));  // global security group
  EXPECT_EQ(FlagsFromText(FlagKind::GroupType, "x2"), 0u);
  // Positions follow the enumeration, not bit order: the three bits of 0x8C000000 land at 6, 7 and
  // 11, while encryption types keep their bits one to one.
  EXPECT_EQ(FlagsFromInteger(FlagKind::SystemFlag, 0x8C000000), (1u << 6) | (1u << 7) | (1u << 11));
  EXPECT_EQ(FlagsFromInteger(FlagKind::SupportedEncryptionType, 0x1C), 0x1Cu);
  EXPECT_EQ(FlagValues(FlagKind::UserAccountControl).size(), 24u);
  // Only listed account type values are known; 5 and 0 both give satUnknown.
  EXPECT_EQ(SamAccountTypeFromInteger(805306368), satUserAccount);
  EXPECT_EQ(SamAccountTypeFromInteger(5), satUnknown);
  EXPECT_EQ(SamAccountTypeFromInteger(0), satUnknown);
  std::string text;
  AppendSamAccountType(satUserAccount, text);
  EXPECT_EQ(text, "UserAccount");
  EXPECT_EQ(FlagText("uacNormalAccount"), "NormalAccount");
  EXPECT_EQ(KnownObjects()[10].guid, "A9D1CA15768811D1ADED00C04FD8D5CD");
}

TEST(ReadableValues, ByStorageKind) {
  const std::string sid(
      "\x01\x05\x00\x00\x00\x00\x00\x05\x15\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00"
      "\x03\x00\x00\x00\xf4\x01\x00\x00",
      28);
  std::string guid;
  // As a GUID, the first three fields are read little-endian, giving 03020100-0504-0706 before the
  // rest in order.
  for (int i = 0; i < 16; ++i) guid += static_cast<char>(i);
  const int64_t day = 1555545600;  // 2019-04-18 00:00:00 UTC
  const struct {
    std::string value;
    LdapAttributeTypeStorage storage;
    std::string readable;
  } rows[] = {
      {"9223372036854775807", atsFileTime, "Never expires"},
      {"-1", atsFileTime, "Never expires"},
      {"0", atsFileTime, "0"},
      {"never", atsFileTime, "never"},
      {FileTimeOf(day + 12 * 3600), atsFileTime, "2019-04-18T12:00:00"},
      {FileTimeOf(day), atsFileTime, "2019-04-18"},
      {"116444736000000000", atsFileTime, "1970-01-01"},
      {FileTimeOf(day) + "", atsInteger, FileTimeOf(day)},
      {"20240102030405.0Z", atsTextTime, "2024-01-02T03:04:05"},
      {"20240102000000.0Z", atsTextTime, "2024-01-02"},
      {"2024-01-02 03:04:05.0Z", atsTextTime, "2024-01-02T03:04:05"},
      {"20241302030405.0Z", atsTextTime, "20241302030405.0Z"},
      {"Z", atsTextTime, "Z"},
      {sid, atsSid, "S-1-5-21-1-2-3-500"},
      {std::string("\x01\x05\x00\x00\x00\x00\x00", 7), atsSid, "01050000000000"},
      {std::string("\x01\x00\x12\x34\x00\x00\x00\x01", 8), atsSid, "S-1-0x123400000001"},
      // Any revision, a large authority in lower case, and a count that the bytes must match.
      {std::string("\x02\x00\xAB\xCD\x00\x00\x00\x01", 8), atsSid, "S-2-0xabcd00000001"},
      {std::string("\x01\x02\x00\x00\x00\x00\x00\x05\x15\x00\x00\x00", 12), atsSid, "010200000000000515000000"},
      {guid, atsGuid, "03020100-0504-0706-0809-0A0B0C0D0E0F"},
      {guid.substr(0, 15), atsGuid, "000102030405060708090a0b0c0d0e"},
      {"secret", atsUnicodePwd, "xxxxxxxx"},
      {"caf\xC3\xA9", atsAny, "caf\xC3\xA9"},
      {"\xFF\xFE", atsAny, "fffe"},
      {std::string("ab\0", 3), atsAny, std::string("ab\0", 3)},
      {std::string("a\0b", 3), atsAny, "610062"},
      {"\xFF", atsRawUtf8, "\xFF"},
  };
  // Fall-backs: text that is no valid time comes back as given, SID or GUID bytes of the wrong
  // size as lower-case hex, and untyped values as hex when not UTF-8 or holding an inner zero
  // byte.
  for (const auto& row : rows) EXPECT_EQ(AttributeValueMakeReadable(row.value, row.storage), row.readable) << row.value;
  // Byte 1 is the sub-authority count: cut to 24 bytes with a count of 4 it is a domain SID, and
  // so is the whole one with 5.
  EXPECT_TRUE(IsDomainSid(sid.substr(0, 24).replace(1, 1, "\x04")));
  EXPECT_TRUE(IsDomainSid(sid));
  std::string six = sid + std::string("\x01\x00\x00\x00", 4);
  six[1] = 6;
  // With six sub-authorities the SID is no longer a domain SID.
  EXPECT_FALSE(IsDomainSid(six));
}

}  // namespace
}  // namespace rz::ldap
