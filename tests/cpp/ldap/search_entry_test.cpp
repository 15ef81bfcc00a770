// Named values read from one raw SearchResultEntry message.
#include "ldap/discovery/search_entry.h"

#include <gtest/gtest.h>

#include "ldap/ber/ber_reader.h"
#include "ldap/ber/ber_writer.h"

namespace rz::ldap {
namespace {

// Takes the set's content already encoded, so a test can build an empty set or one with several
// values.
std::string Attribute(std::string_view name, std::string_view setContent) {
  return BerElement(ber::kSequence, BerElement(ber::kOctetString, name) + BerElement(ber::kSet, setContent));
}

// A whole LDAP message: a sequence holding the message id and a 0x64 entry with an empty DN.
std::string Entry(int32_t id, const std::string& attributes) {
  const std::string entry = BerElement(ber::kOctetString, "") + BerElement(ber::kSequence, attributes);
  return BerElement(ber::kSequence, BerInteger(ber::kInteger, id) + BerElement(0x64, entry));
}

TEST(SearchEntry, ReadsNamedValues) {
  // Holds 300 bytes, so the attribute needs the long length form.
  const std::string netlogon(300, 'n');  // long enough for the long length form
  const std::string answer = Entry(
      777,
      Attribute("other", BerElement(ber::kOctetString, "o")) +
          Attribute("NetLogon", BerElement(ber::kOctetString, netlogon) + BerElement(ber::kOctetString, "second")) +
          Attribute("empty", "") + Attribute("dnsHostName", BerElement(ber::kOctetString, "dc1")));
  const std::vector<std::string> names = {"netlogon", "dnshostname", "absent"};
  std::vector<std::string> values(3);
  // Names match without case ("netlogon" finds NetLogon), and only the first value of an attribute
  // is taken. An absent name leaves its slot empty.
  EXPECT_TRUE(ExtractSearchEntryAttribute(answer, 777, names, values));
  EXPECT_EQ(values, (std::vector<std::string>{netlogon, "dc1", ""}));

  std::vector<std::string> fresh(3);
  // A different message id fails, and so does a values vector whose size differs from the names.
  EXPECT_FALSE(ExtractSearchEntryAttribute(answer, 778, names, fresh));
  EXPECT_FALSE(ExtractSearchEntryAttribute(answer, 777, names, values = std::vector<std::string>(2)));
  EXPECT_FALSE(ExtractSearchEntryAttribute(answer.substr(0, 5), 777, names, fresh));
  // Cut inside the message: the outer length no longer fits, nothing is read.
  EXPECT_FALSE(ExtractSearchEntryAttribute(answer.substr(0, answer.size() - 1), 777, names, fresh));
  // The failing calls left the vector they were given unchanged.
  EXPECT_EQ(fresh, std::vector<std::string>(3));
}

TEST(SearchEntry, BerReaderBounds) {
  // Contents are read as big-endian two's complement: 0xff7f as a 16-bit signed value is -129, and
  // 0x0309 is 777. Empty content gives no value.
  EXPECT_EQ(BerReader::Integer(std::string("\xff\x7f", 2)), -129);
  EXPECT_EQ(BerReader::Integer(std::string("\x03\x09", 2)), 777);
  EXPECT_EQ(BerReader::Integer(""), std::nullopt);
  // An indefinite length, a long length form with more length bytes than the reader takes, a
  // length past the bytes left, and a tag with no length; each read fails.
  for (std::string bad : {std::string("\x04\x80", 2), std::string("\x04\x85\x01\x00\x00\x00\x00", 7),
                          std::string("\x04\x82\xff\xff"
                                      "ab",
                                      6),
                          std::string("\x04", 1)}) {
    BerReader reader(bad);
    EXPECT_FALSE(reader.Read(ber::kOctetString)) << bad.size();
  }
}

}  // namespace
}  // namespace rz::ldap
