// Attributes, attribute lists and result lists.
#include "ldap/results/ldap_result.h"

#include <gtest/gtest.h>

#include "common/dates/dates.h"
#include "ldap/ldap_error.h"
#include "ldap/ldap_errors.h"
#include "ldap/ldap_values.h"

namespace rz::ldap {
namespace {

using Values = std::vector<std::string>;

// Each row starts an attribute with before, adds value with option and expects after.
// aoReplaceValue drops all existing values for the new one. aoKeepExisting adds only to an empty
// attribute. aoNoDuplicateValue skips exact matches and compares with case. Both aoAlways variants
// append duplicates.
TEST(LdapAttribute, AddOptions) {
  const struct {
    Values before;
    std::string value;
    LdapAddOption option;
    Values after;
  } rows[] = {
      {{"a"}, "a", aoReplaceValue, {"a"}},
      {{"a"}, "b", aoReplaceValue, {"b"}},
      {{"a", "b"}, "a", aoReplaceValue, {"a"}},
      {{"a"}, "b", aoKeepExisting, {"a"}},
      {{}, "b", aoKeepExisting, {"b"}},
      {{"a", "b"}, "b", aoNoDuplicateValue, {"a", "b"}},
      {{"a"}, "A", aoNoDuplicateValue, {"a", "A"}},
      {{"a"}, "a", aoAlways, {"a", "a"}},
      {{"a"}, "a", aoAlwaysFast, {"a", "a"}},
  };
  for (const auto& row : rows) {
    // A fresh attribute for each row keeps values from leaking between rows.
    LdapAttribute attribute("x", atUndefined);
    for (const std::string& value : row.before) attribute.Add(value);
    attribute.Add(row.value, row.option);
    EXPECT_EQ(attribute.Values(), row.after) << row.value << " " << int(row.option);
  }
}

TEST(LdapAttribute, ReadableAndWire) {
  LdapAttribute sid("objectSid", atObjectSid);
  const std::string domain(
      "\x01\x04\x00\x00\x00\x00\x00\x05\x15\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00"
      "\x03\x00\x00\x00",
      24);
  sid.Add(domain);
  // With only the domain SID stored, ObjectSidIsDomain holds.
  EXPECT_TRUE(sid.ObjectSidIsDomain());
  EXPECT_EQ(sid.GetReadable(0), "S-1-5-21-1-2-3");
  // An index past the last value, or a negative one, gives an empty string.
  EXPECT_EQ(sid.GetReadable(1), "");
  EXPECT_EQ(sid.GetReadable(-1), "");
  // A second value, the domain SID plus four more bytes, makes ObjectSidIsDomain false. FindIndex
  // matches exact bytes and returns -1 for a miss.
  sid.Add(domain + "\xf4\x01\x00\x00");
  EXPECT_FALSE(sid.ObjectSidIsDomain());
  EXPECT_EQ(sid.FindIndex(domain), 0);
  EXPECT_EQ(sid.FindIndex("nope"), -1);

  LdapAttribute cn("cn", atCommonName);
  // With no values the attribute encodes to nothing, not to an empty sequence.
  EXPECT_EQ(cn.ExportToAsnSeq(), "");
  cn.Add("a");
  cn.Add("bc");
  // The BER sequence holds the name as an octet string and then a set of octet-string values. 0x0d
  // counts the 13 bytes that follow: 4 for the name and 9 for the set, whose own 0x07 covers 3
  // plus 4 value bytes.
  EXPECT_EQ(cn.ExportToAsnSeq(), std::string("\x30\x0d\x04\x02"
                                             "cn"
                                             "\x31\x07\x04\x01"
                                             "a"
                                             "\x04\x02"
                                             "bc"));
  LdapAttribute pwd("unicodePwd", atUnicodePwd);
  pwd.Add("secret");
  // A unicodePwd value reads back as a fixed mask of eight characters, whatever its length.
  EXPECT_EQ(pwd.GetAllReadable(), Values{"xxxxxxxx"});
}

TEST(LdapAttributeList, FindByNameAndRange) {
  LdapAttributeList list;
  list.AddValue("member;range=0-1499", "m1");
  // With the range flag, a name carrying a ;range= suffix matches its base name. Without the flag,
  // the whole name must match, ignoring case.
  EXPECT_EQ(list.IndexOf("member", true), 0);
  EXPECT_EQ(list.IndexOf("member"), -1);
  EXPECT_EQ(list.IndexOf("MEMBER;RANGE=0-1499"), 0);
  list.Clear();
  list.AddValue("cn", "x");
  EXPECT_EQ(list.IndexOf("CN"), 0);  // one attribute
  list.AddValue("mail", "m");
  list.AddValue("member", "y");
  // The case-insensitive lookup must still hold after the list has grown.
  EXPECT_EQ(list.IndexOf("CN"), 0);  // three attributes
  // With the range flag, only names carrying a ;range= suffix match, so the plain member attribute
  // is not found.
  EXPECT_EQ(list.IndexOf("member", true), -1);
  EXPECT_EQ(list.IndexOf("unknownName"), -1);
  // Adding a name that already exists, in another case, returns the existing attribute instead of
  // creating one.
  EXPECT_EQ(&list.Add("MAIL"), &list.Item(1));
  EXPECT_EQ(list.Item(1).Name(), "mail");  // the pool's spelling
  EXPECT_EQ(list.Get(atMail), "m");
  EXPECT_EQ(list.GetByName("Member"), "y");
  // KnownTypes holds one bit for each attribute whose name maps to a known type.
  EXPECT_EQ(list.KnownTypes(), TypeBit(atCommonName) | TypeBit(atMail) | TypeBit(atMember));
  // An empty name and atUndefined both throw.
  EXPECT_THROW(list.Add(""), ELdap);
  EXPECT_THROW(list.AddType(atUndefined), ELdap);
}

// Title is added 256th, at index 255, so it is found by name but not by type. Deleting the first
// filler moves it to index 254, inside the type index.
TEST(LdapAttributeList, TypeIndexCoversTheFirst255) {
  LdapAttributeList list;
  for (int i = 0; i < 255; ++i) list.AddValue("filler" + std::to_string(i), "v");
  list.AddValue("title", "boss");
  EXPECT_EQ(list.GetByName("title"), "boss");
  EXPECT_EQ(list.Get(atTitle), "");
  list.Delete(0);
  EXPECT_EQ(list.Get(atTitle), "boss");
  list.Delete(1000);  // out of range: nothing happens
  // 256 attributes were added and one was removed; the out-of-range Delete removed none.
  EXPECT_EQ(list.Count(), 255);
  // An alternative name and the main name: the later one is indexed.
  LdapAttributeList names;
  names.AddValue("sn", "first");
  names.AddValue("surname", "second");
  EXPECT_EQ(names.Get(atSurName), "second");
}

TEST(LdapAttributeList, FlagsAndDomainSid) {
  LdapAttributeList list;
  list.AddTypeValue(atUserAccountControl, "514");
  // UserAccountControl parses the stored decimal text into a flag mask.
  EXPECT_EQ(list.UserAccountControl(), (1u << uacAccountDisable) | (1u << uacNormalAccount));
  // Setting the mask rewrites the stored value as decimal text.
  list.SetUserAccountControl(1u << uacNormalAccount);
  EXPECT_EQ(list.Item(0).Values(), Values{"512"});
  // Without an objectSid there is no domain SID.
  EXPECT_EQ(list.DomainObjectSid(), "");
  const std::string domain(
      "\x01\x04\x00\x00\x00\x00\x00\x05\x15\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00"
      "\x03\x00\x00\x00",
      24);
  list.AddTypeValue(atObjectSid, domain);
  EXPECT_EQ(list.DomainObjectSid(), domain);
  // Copies are deep.
  LdapAttributeList copy = list;
  // Adding to the copy's first attribute must leave the original with its single value.
  copy.Item(0).Add("1");
  EXPECT_EQ(list.Item(0).Count(), 1);
}

TEST(LdapValues, UnicodePwdAndModifications) {
  // The password is wrapped in double quotes and encoded as UTF-16LE. é becomes E9 00 and the
  // emoji becomes the surrogate pair 3D D8 00 DE, 12 bytes in all.
  EXPECT_EQ(LdapUnicodePwd("\xC3\xA9"
                           "1\xF0\x9F\x98\x80")
                .str(),
            std::string("\"\0\xE9\0"
                        "1\0\x3D\xD8\x00\xDE\"\0",
                        12));
  LdapAttributeList list;
  list.AddUnicodePwd("pw");
  EXPECT_EQ(list.Find("unicodePwd")->Values()[0], std::string("\"\0p\0w\0\"\0", 8));
  EXPECT_EQ(list.Find("unicodePwd")->GetReadable(0), "xxxxxxxx");
  // The change is a sequence of the operation, an enumerated value 2 for replace, and the
  // attribute encoded as by ExportToAsnSeq. 0x0e counts 3 bytes for the operation plus 11 for the
  // attribute.
  EXPECT_EQ(ModifyOpEncodeValue(lmoReplace, "cn", "x"), std::string("\x30\x0e\x0a\x01\x02\x30\x09\x04\x02"
                                                                    "cn"
                                                                    "\x31\x03\x04\x01"
                                                                    "x"));
  // Never expires and unparseable text both convert to 0, while an ISO date survives a round trip.
  EXPECT_EQ(LdapToDateTime("Never expires"), 0);
  EXPECT_EQ(LdapToDateTime("nonsense"), 0);
  EXPECT_EQ(DateTimeToIsoStr(LdapToDateTime("2019-04-18T12:00:00")), "2019-04-18T12:00:00");
}

TEST(LdapAttributeList, AddPairs) {
  LdapAttributeList list;
  // Types and values pair up by position. A repeated type appends to the same attribute, and an
  // Int64 is stored as decimal text.
  list.AddPairs({atCommonName, atAdminCount, atCommonName},
                {Variant::Text("x"), Variant::Int64(-5), Variant::Text("y")});
  EXPECT_EQ(list.Find("cn")->Values(), (Values{"x", "y"}));
  EXPECT_EQ(list.Get(atAdminCount), "-5");
  // Mismatched counts throw and add no attribute.
  EXPECT_THROW(list.AddPairs({atMail}, {}), ELdap);
  EXPECT_EQ(list.Find("mail"), nullptr);
}

TEST(LdapErrors, Texts) {
  EXPECT_EQ(LdapErrorNames().size(), 75u);
  EXPECT_EQ(LdapErrorText(27), "InvalidCredentials");
  EXPECT_EQ(LdapErrorText(1), "Success");
  EXPECT_EQ(LdapErrorText(73), "e-syncRefreshRequired");
  // Code 75 has no name and yields empty text.
  EXPECT_EQ(LdapErrorText(75), "");
}

TEST(LdapResultList, PublishedPropertiesInOrder) {
  LdapResultList list;
  list.AddNamed("CN=a,DC=x");
  list.AddNamed("CN=b,DC=x");
  // 1259 microseconds shows as 1.25ms, truncated rather than rounded to 1.26ms.
  list.elapsedMicroseconds = 1'259;
  list.sent = 300;
  list.received = int64_t{5} << 32;  // beyond 32 bits
  EXPECT_EQ(list.PublishedProperties().ToJson(),
            R"({"Count":2,"Elapsed":"1.25ms","Sent":300,"Recv":21474836480})");
  // Clear resets the count as well as the elapsed, sent and received totals.
  list.Clear();
  EXPECT_EQ(list.PublishedProperties().ToJson(), R"({"Count":0,"Elapsed":"0us","Sent":0,"Recv":0})");
}

TEST(LdapResultList, NamesAndMerge) {
  LdapResult result;
  result.SetObjectName("cn=u1,ou=o1,dc=d1,dc=d2");
  // The type keywords come back in uppercase. The canonical name joins the DC values with dots and
  // then appends the OU and CN values, outermost first, separated by slashes.
  EXPECT_EQ(result.ObjectName(), "CN=u1,OU=o1,DC=d1,DC=d2");
  EXPECT_EQ(result.CanonicalName(), "d1.d2/o1/u1");
  // A name with an unrecognized type keyword leaves the object name empty.
  result.SetObjectName("x=y");
  EXPECT_EQ(result.ObjectName(), "");

  LdapResultList list;
  list.AddNamed("O=raw");
  // The canonical form throws for a name such as O=raw.
  EXPECT_THROW(list.ObjectNames(true, false), ELdap);
  list.Clear();
  list.elapsedMicroseconds = 5;
  list.AddNamed("CN=b,DC=x").Attributes().AddValue("mail", "b@x");
  list.AddNamed("CN=a,DC=x").Attributes().AddValue("mail", "a@x");
  list.AddNamed("CN=c,DC=x");
  // ObjectNames(false, false) returns the DNs sorted. ObjectNames(true, true) returns canonical
  // names in insertion order, so x/b comes first.
  EXPECT_EQ(list.ObjectNames(false, false), (Values{"CN=a,DC=x", "CN=b,DC=x", "CN=c,DC=x"}));
  EXPECT_EQ(list.ObjectNames(true, true), (Values{"x/b", "x/a", "x/c"}));
  // Looked up by name, the mail values come back sorted and the entry without one is skipped.
  // Looked up by type, they keep entry order, and dns receives the DN of each entry that gave a
  // value, in step.
  EXPECT_EQ(list.ObjectAttributes("mail", atUndefined), (Values{"a@x", "b@x"}));
  Values dns;
  EXPECT_EQ(list.ObjectAttributes("", atMail, &dns), (Values{"b@x", "a@x"}));
  EXPECT_EQ(dns, (Values{"CN=b,DC=x", "CN=a,DC=x"}));
  // FindOrAdd returns the existing entry rather than adding a duplicate.
  EXPECT_EQ(&list.FindOrAdd("CN=a,DC=x"), &list.Item(1));

  LdapResultList page;
  LdapResult& entry = page.AddNamed("CN=g,DC=x");
  entry.Attributes().Add("member");
  entry.Attributes().AddValue("member;range=0-1", "m1").Add("m2");
  LdapResult& other = page.AddNamed("CN=h,DC=x");
  other.Attributes().AddValue("member;range=0-1", "m3");  // no empty "member" beside it: stays
  // A ranged attribute whose entry also holds an empty attribute of its base name is folded into
  // that attribute and deleted, and its entry is moved into list. Entry h has no such attribute,
  // so it keeps its ranged attribute and is not moved.
  list.MergeRange(page);
  EXPECT_EQ(list.Find("CN=g,DC=x")->Find("member")->Values(), (Values{"m1", "m2"}));
  EXPECT_EQ(entry.Find("member;range=0-1"), nullptr);
  EXPECT_NE(other.Find("member;range=0-1"), nullptr);
  EXPECT_EQ(list.Find("CN=h,DC=x"), nullptr);
}

}  // namespace
}  // namespace rz::ldap
