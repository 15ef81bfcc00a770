// Results rendered as JSON documents: typed values, the layouts, and the option checks.
#include "ldap/results/ldap_result_document.h"

#include <gtest/gtest.h>

#include "ldap/ldap_error.h"
#include "ldap/readable/schema_guids.h"

namespace rz::ldap {
namespace {

// Wraps the value in a one-element JSON array so JsonDoc can serialize it, then cuts off the first
// and last characters; a text value x serializes as ["x"] and comes back as "x", quotes included.
std::string Rendered(const Variant& value) {
  JsonDoc holder = JsonDoc::NewArray();
  holder.Add(value);
  const std::string json = holder.ToJson();
  return json.substr(1, json.size() - 2);
}

// Renders one raw attribute value under the given storage kind; options default to none, so a row
// only needs to name the raw bits it tests.
std::string One(std::string_view value, LdapAttributeTypeStorage storage, LdapResultOptions options = 0) {
  return Rendered(RenderValue(value, storage, options));
}

TEST(LdapResultDocument, TypedValues) {
  // Each row pairs a raw value, its storage kind and its options with the exact JSON expected.
  // Uppercase TRUE and FALSE become booleans only under atsAny. Decimal text becomes a JSON
  // number. Flag storages expand to arrays of names unless their own roRaw* bit is set. An unknown
  // account type stays a number, and a zero file time is null. roRawValues turns every value into
  // a string. Bytes that are not valid text, or that hold a zero before the end, come out as hex.
  const struct {
    std::string value;
    LdapAttributeTypeStorage storage;
    LdapResultOptions options;
    std::string json;
  } rows[] = {
      {"TRUE", atsAny, 0, "true"},
      {"FALSE", atsAny, 0, "false"},
      {"true", atsAny, 0, "\"true\""},
      {"TRUE", atsAny, OptionBit(roRawBoolean), "\"TRUE\""},
      {"TRUE", atsInteger, 0, "\"TRUE\""},
      {"-42", atsAny, 0, "-42"},
      {"9223372036854775807", atsInteger, 0, "9223372036854775807"},
      {"514", atsIntegerUserAccountControl, 0, "[\"AccountDisable\",\"NormalAccount\"]"},
      {"514", atsIntegerUserAccountControl, OptionBit(roRawUac), "514"},
      {"x1", atsIntegerUserAccountControl, 0, "\"x1\""},
      {"-2147483646", atsIntegerGroupType, 0, "[\"Global\",\"Security\"]"},
      {"-2147483646", atsIntegerGroupType, OptionBit(roRawGroupType), "-2147483646"},
      {"0", atsIntegerSystemFlags, 0, "[]"},
      {"805306368", atsIntegerAccountType, 0, "\"UserAccount\""},
      {"805306368", atsIntegerAccountType, OptionBit(roRawAccountType), "805306368"},
      {"7", atsIntegerAccountType, 0, "7"},
      {"60", atsIntegerMsdsSupportedEncryptionTypes, 0, "[\"Rc4Hmac\",\"Aes128CtsHmacSha1\",\"Aes256CtsHmacSha1\"]"},
      {"60", atsIntegerMsdsSupportedEncryptionTypes, OptionBit(roRawEncryptionTypes), "60"},
      {"0", atsFileTime, 0, "null"},
      {"9223372036854775807", atsFileTime, 0, "\"Never expires\""},
      {"9223372036854775807", atsFileTime, OptionBit(roRawValues), "\"9223372036854775807\""},
      {"514", atsIntegerUserAccountControl, OptionBit(roRawValues), "\"514\""},
      {"20240102030405.0Z", atsTextTime, 0, "\"2024-01-02T03:04:05\""},
      {"\xFF\x01", atsAny, 0, "\"ff01\""},
      {"\xFF\x01", atsAny, OptionBit(roRawValues), "\"ff01\""},  // never invalid UTF-8 in a document
      {std::string("a\0b", 3), atsAny, 0, "\"610062\""},  // a zero inside: not shown as text
      {std::string("ab\0", 3), atsAny, 0, "\"ab\\u0000\""},
      {std::string("a\0b", 3), atsRawUtf8, 0, "\"a\\u0000b\""},
  };
  // The raw value is streamed with each failure so the failing row can be told apart.
  for (const auto& row : rows) EXPECT_EQ(One(row.value, row.storage, row.options), row.json) << row.value;
}

TEST(LdapResultDocument, SingleValuesAndArrays) {
  LdapAttributeList list;
  LdapAttribute& cn = list.AddValue("cn", "x");
  LdapAttribute& objectClass = list.AddValue("objectClass", "top");
  // Add creates the attribute with no values, and a valueless attribute still renders, as an empty
  // array.
  LdapAttribute& empty = list.Add("title");
  EXPECT_EQ(Rendered(RenderAttribute(cn, 0)), "\"x\"");
  // roAllValuesAsArray wraps every attribute, while roKnownValuesAsArray wraps only some
  // attributes, such as objectClass, and leaves cn as a scalar.
  EXPECT_EQ(Rendered(RenderAttribute(cn, OptionBit(roAllValuesAsArray))), "[\"x\"]");
  EXPECT_EQ(Rendered(RenderAttribute(cn, OptionBit(roKnownValuesAsArray))), "\"x\"");
  EXPECT_EQ(Rendered(RenderAttribute(objectClass, OptionBit(roKnownValuesAsArray))), "[\"top\"]");
  EXPECT_EQ(Rendered(RenderAttribute(empty, 0)), "[]");
  LdapAttribute& count = list.AddValue("logonCount", "1");
  count.Add("2");
  // With a second value the attribute renders as an array, and logonCount's values come out as
  // JSON numbers, not strings.
  EXPECT_EQ(Rendered(RenderAttribute(count, 0)), "[1,2]");
}

// One named entry with a cn and a userAccountControl of 512, plus an entry with an empty name that
// every layout leaves out.
LdapResultList Sample() {
  LdapResultList list;
  LdapAttributeList& user = list.AddNamed("CN=u1,OU=o2,OU=o1,DC=d1,DC=d2").Attributes();
  user.AddValue("cn", "u1");
  user.AddValue("userAccountControl", "512");
  list.AddNamed("");  // no name: skipped
  return list;
}

// Appends the list into a fresh object, putting each entry's attributes under the key field, and
// returns the whole document's JSON.
std::string Document(LdapResultList& list, LdapResultOptions options, std::string_view field) {
  JsonDoc document = JsonDoc::NewObject();
  AppendTo(list, document, options, field);
  return document.ToJson();
}

TEST(LdapResultDocument, Layouts) {
  LdapResultList list = Sample();
  // The entry's object as written without layout options: objectName first, then the attributes in
  // their order, with userAccountControl expanded to flag names.
  const std::string attributes =
      R"({"objectName":"CN=u1,OU=o2,OU=o1,DC=d1,DC=d2","cn":"u1","userAccountControl":["NormalAccount"]})";
  // Each row shows how an option picks the entry's key path. By default the DC parts are joined
  // with dots into the root key, and each OU and then the CN nest below it, outermost first. The
  // other options flatten this into a canonical name, a path without DC parts, the CN alone or the
  // full DN.
  const std::pair<LdapResultOptions, std::string> rows[] = {
      {0, R"({"d1.d2":{"o1":{"o2":{"u1":{"a":)" + attributes + "}}}}}"},
      {OptionBit(roNoDCAtRoot), R"({"o1":{"o2":{"u1":{"a":)" + attributes + "}}}}"},
      {OptionBit(roCanonicalNameAtRoot), R"({"d1.d2/o1/o2/u1":{"a":)" + attributes + "}}"},
      {OptionBit(roObjectNameWithoutDCAtRoot), R"({"/o1/o2/u1":{"a":)" + attributes + "}}"},
      {OptionBit(roCommonNameAtRoot), R"({"u1":{"a":)" + attributes + "}}"},
      {OptionBit(roObjectNameAtRoot) | OptionBit(roNoObjectName) | OptionBit(roRawUac),
       R"({"CN=u1,OU=o2,OU=o1,DC=d1,DC=d2":{"a":{"cn":"u1","userAccountControl":512}}})"},
      {OptionBit(roCommonNameAtRoot) | OptionBit(roWithCanonicalName) | OptionBit(roNoObjectName),
       R"({"u1":{"a":{"canonicalName":"d1.d2/o1/o2/u1","cn":"u1","userAccountControl":["NormalAccount"]}}})"},
  };
  for (const auto& [options, json] : rows) EXPECT_EQ(Document(list, options, "a"), json) << options;
  // An empty field name still writes the entry's path, but with an empty object and no attributes.
  EXPECT_EQ(Document(list, 0, ""), R"({"d1.d2":{"o1":{"o2":{"u1":{}}}}})");
  // "*" merges the fields into the entry's object; a second pass keeps the first values.
  JsonDoc document = JsonDoc::NewObject();
  // The first pass writes cn as u1. The value is then replaced by second, but the second pass into
  // the same document keeps the fields already merged, so the document still equals attributes.
  AppendTo(list, document, OptionBit(roCommonNameAtRoot), "*");
  list.Item(0).Attributes().Find("cn")->Add("second", aoReplaceValue);
  AppendTo(list, document, OptionBit(roCommonNameAtRoot), "*");
  EXPECT_EQ(document.ToJson(), R"({"u1":)" + attributes + "}");
  // An attribute named like a field of the entry's own: the field, written first, stays.
  list.Item(0).Attributes().AddValue("objectName", "other");
  EXPECT_EQ(Document(list, OptionBit(roCommonNameAtRoot), "*"),
            R"({"u1":{"objectName":"CN=u1,OU=o2,OU=o1,DC=d1,DC=d2","cn":"second","userAccountControl":["NormalAccount"]}})");
}

TEST(LdapResultDocument, ExclusiveOptionsRaiseBeforeWriting) {
  LdapResultList list = Sample();
  JsonDoc document = JsonDoc::NewObject();
  // Both pairs are mutually exclusive, so each call must throw before appending anything.
  for (LdapResultOptions options : {OptionBit(roObjectNameAtRoot) | OptionBit(roCanonicalNameAtRoot),
                                    OptionBit(roRawValues) | OptionBit(roRawEncryptionTypes)})
    EXPECT_THROW(AppendTo(list, document, options, "a"), ELdap);
  // Neither failing call left anything in the document.
  EXPECT_EQ(document.Count(), 0u);
  try {
    AppendTo(list, document, OptionBit(roRawValues) | OptionBit(roRawUac), "a");
  } catch (const ELdap& e) {
    // The message names the function and the conflicting options.
    EXPECT_STREQ(e.what(), "TLdapResultList.AppendTo: roRawValues and other roRaw* options are exclusive");
  }
}

TEST(LdapResultDocument, DescriptorsUseTheEntrysDomain) {
  // O:DA G:DU D:(OA;;RP;<userCertificate>;;AU), the domain being S-1-5-21-1-2-3.
  const std::string domain(
      "\x01\x04\x00\x00\x00\x00\x00\x05\x15\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00"
      "\x03\x00\x00\x00",
      24);
  const std::string guid("\x7f\x7a\x96\xbf\xe6\x0d\xd0\x11\xa2\x85\x00\xaa\x00\x30\x49\xe2", 16);
  const std::string ace = std::string("\x05\x00\x28\x00\x10\x00\x00\x00\x01\x00\x00\x00", 12) + guid +
                          std::string("\x01\x01\x00\x00\x00\x00\x00\x05\x0b\x00\x00\x00", 12);
  const std::string acl = std::string("\x02\x00\x30\x00\x01\x00\x00\x00", 8) + ace;
  std::string ownerSid = domain + std::string("\x00\x02\x00\x00", 4);  // rid 512
  std::string groupSid = domain + std::string("\x01\x02\x00\x00", 4);  // rid 513
  // ownerSid and groupSid each carry one more sub-authority than domain, so the count byte at
  // index 1 is raised to cover the appended RID.
  ownerSid[1] = groupSid[1] = 5;
  // The header takes 20 bytes: four bytes, then four 4-byte offsets. Each SID takes 28 bytes, the
  // 24-byte domain plus a 4-byte RID. Owner, group and DACL therefore start at 20, 48 and 76.
  const uint32_t ownerAt = 20, groupAt = ownerAt + 28, daclAt = groupAt + 28;
  std::string descriptor("\x01\x00\x04\x80", 4);
  // Offsets are written in owner, group, SACL, DACL order, each as four little-endian bytes; the
  // SACL offset of 0 marks it absent.
  for (uint32_t offset : {ownerAt, groupAt, 0u, daclAt})
    for (int shift = 0; shift < 32; shift += 8) descriptor.push_back(static_cast<char>(offset >> shift));
  descriptor += ownerSid + groupSid + acl;

  LdapResultList list;
  LdapAttributeList& attributes = list.AddNamed("DC=d").Attributes();
  // The entry's objectSid is exactly the domain SID, which lets the SDDL text shorten owner and
  // group to DA and DU.
  attributes.AddTypeValue(atObjectSid, domain);
  attributes.AddTypeValue(atNTSecurityDescriptor, descriptor);
  // Merges everything into the entry's object and returns the descriptor's SDDL text. DC=d has no
  // CN, so the entry's key is the empty string.
  auto sddl = [&](LdapResultOptions options) {
    JsonDoc document = JsonDoc::NewObject();
    AppendTo(list, document, options | OptionBit(roCommonNameAtRoot), "*");
    return document.Find("")->Doc().Find("nTSecurityDescriptor")->TextValue();
  };
  EXPECT_EQ(sddl(0), "O:DAG:DUD:(OA;;RP;bf967a7f-0de6-11d0-a285-00aa003049e2;;AU)");
  // roSddlKnownUuid replaces a known schema GUID with its name.
  EXPECT_EQ(sddl(OptionBit(roSddlKnownUuid)), "O:DAG:DUD:(OA;;RP;userCertificate;;AU)");
  // roNoSddlDomainRid writes the full owner and group SIDs instead of the short aliases.
  EXPECT_EQ(sddl(OptionBit(roNoSddlDomainRid)),
            "O:S-1-5-21-1-2-3-512G:S-1-5-21-1-2-3-513D:(OA;;RP;bf967a7f-0de6-11d0-a285-00aa003049e2;;AU)");
  EXPECT_EQ(SchemaGuidName(std::string("\xba\x7a\x96\xbf\xe6\x0d\xd0\x11\xa2\x85\x00\xaa\x00\x30\x49\xe2", 16)),
            "user");
  EXPECT_EQ(SchemaGuidName(std::string(16, '\0')), std::nullopt);
}

}  // namespace
}  // namespace rz::ldap
