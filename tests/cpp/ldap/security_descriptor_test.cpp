// Security descriptors to SDDL, compared with Samba's writer on descriptors Samba packs.
#include "ldap/readable/security_descriptor.h"

#include <gtest/gtest.h>

#include "ldap/readable/readable_values.h"
#include "packages/test_support.h"

namespace rz::ldap {
namespace {

// Turns each pair of hex digits into one byte; the loop needs both digits of a pair, so a lone
// trailing digit is dropped, e.g. "0a1" gives the single byte 0x0a.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// Collects the fields between separators; std::getline yields no field after a trailing separator
// or for an empty line, so "a\tb\t" gives two fields and "" gives none.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, separator);) fields.push_back(field);
  return fields;
}

// Bytes Samba packed for one text, with Samba's SDDL for those bytes written with the domain SID
// and without it.
struct Packed {
  std::string bytes, withDomain, withoutDomain;
};

// Samba's bytes and texts for each SDDL text; the first entry holds the domain SID's bytes.
std::vector<Packed> PackedBySamba(const std::vector<std::string>& texts, const std::string& domain) {
  testing::ScratchDir dir;
  std::string lines;
  for (const std::string& text : texts) lines += text + "\n";
  testing::WriteFile(dir / "sddl.txt", lines);
  // The script gets the input file and the domain SID as its two arguments; its output is read as
  // the domain SID's bytes in hex on the first line, then one tab-separated line per text.
  std::istringstream out(testing::RunPython(testing::ReadFile(RZ_SOURCE_DIR "/tests/cpp/ldap/samba_descriptors.py"),
                                            dir / "sddl.txt " + domain));
  std::vector<Packed> packed;
  std::string line;
  std::getline(out, line);
  packed.push_back({FromHex(line), "", ""});
  while (std::getline(out, line)) {
    auto fields = Split(line, '\t');
    // Padding to three fields keeps a line that lacks its texts from indexing past the end; the
    // missing texts read as empty.
    fields.resize(3);
    packed.push_back({FromHex(fields[0]), fields[1], fields[2]});
  }
  // Not fatal here, so callers check the size themselves before indexing, as the tests below do.
  EXPECT_EQ(packed.size(), texts.size() + 1);
  return packed;
}

TEST(SecurityDescriptor, SameTextAsSamba) {
  const std::vector<std::string> texts = {
      "O:DAG:DUD:(A;;RPWPCCDCLCSWRCWDWOGA;;;SY)",
      "O:BAG:BAD:P(A;CI;GA;;;DA)(A;OICIIO;GR;;;AU)S:AI(AU;SA;WP;;;WD)",
      "O:S-1-5-21-1-2-3-1105G:DUD:AI(OA;CI;RP;bf967a7f-0de6-11d0-a285-00aa003049e2;"
      "bf967aba-0de6-11d0-a285-00aa003049e2;AU)(OD;;CR;00299570-246d-11d0-a768-00aa006e0529;;WD)",
      "D:(A;;0x12019f;;;BU)(D;ID;SD;;;AN)",
      "O:LAG:LGD:ARAI(A;;CCLCSWLORC;;;EA)(A;;GXGW;;;S-1-5-32-544)",
      "O:SYG:SYD:",
      "O:S-1-5-21-9-9-9-500G:S-1-5-21-1-2-3-4-5",
      "S:P(AU;FA;GA;;;WD)(OU;CIIOIDSA;WP;;bf967aba-0de6-11d0-a285-00aa003049e2;PS)",
      "D:(OA;;CR;1131f6aa-9c07-11d1-f79f-00c04fc2dcd2;;ED)(A;;LCRPLORC;;;CO)(A;;RCSD;;;CG)(A;;DT;;;RS)",
      "O:EAG:CAD:(A;NP;WO;;;PA)(A;;WD;;;SA)(A;;CC;;;DD)(A;;DC;;;DG)(A;;LO;;;DC)(A;;SW;;;CN)",
      "D:(A;;RP;;;S-1-5-32-579)(A;;RP;;;S-1-5-32-569)(A;;RP;;;S-1-16-12288)(A;;RP;;;S-1-5-33)(A;;RP;;;RO)",
  };
  // DA, DU, LA and the like are domain-relative aliases, so both writers need the domain's SID to
  // produce them.
  const auto packed = PackedBySamba(texts, "S-1-5-21-1-2-3");
  ASSERT_EQ(packed.size(), texts.size() + 1);
  // Entry 0 is the domain; from here on packed[i] belongs to texts[i - 1].
  const std::string& domain = packed[0].bytes;
  // Where Samba's writer is known to differ, the texts it would give are listed here.
  const std::map<std::string, std::string> knownDifferences = {};
  for (size_t i = 1; i < packed.size(); ++i) {
    const auto& [bytes, withDomain, withoutDomain] = packed[i];
    const auto ours = SecurityDescriptorToSddl(bytes, domain);
    ASSERT_TRUE(ours) << texts[i - 1];
    EXPECT_EQ(*ours, knownDifferences.contains(withDomain) ? knownDifferences.at(withDomain) : withDomain)
        << texts[i - 1];
    // value_or turns a refused descriptor into "?", a plain mismatch instead of a read of an empty
    // optional.
    EXPECT_EQ(SecurityDescriptorToSddl(bytes).value_or("?"), withoutDomain) << texts[i - 1];
    // The readable value of an nTSecurityDescriptor is that text too.
    EXPECT_EQ(AttributeValueMakeReadable(bytes, atsSecurityDescriptor, domain), *ours);
  }
}

TEST(SecurityDescriptor, NamesKnownGuidsAndRejectsDamage) {
  const auto packed =
      PackedBySamba({"O:DAD:(OA;CI;RP;bf967a7f-0de6-11d0-a285-00aa003049e2;bf967aba-0de6-11d0-a285-00aa003049e2;AU)"},
                    "S-1-5-21-1-2-3");
  ASSERT_EQ(packed.size(), 2u);
  const std::string& bytes = packed[1].bytes;
  // The namer gets a GUID's 16 bytes; their first field is stored little-endian, so bf967aba-...
  // starts with 0xba and bf967a7f-... with 0x7f, and only the inherited object type is named.
  const GuidNamer namer = [](std::string_view guid) -> std::optional<std::string> {
    if (static_cast<unsigned char>(guid[0]) == 0xba) return "user";
    return std::nullopt;
  };
  EXPECT_EQ(SecurityDescriptorToSddl(bytes, packed[0].bytes, namer).value_or("?"),
            "O:DAD:(OA;CI;RP;bf967a7f-0de6-11d0-a285-00aa003049e2;user;AU)");
  // Every truncation is refused (or still complete), never read past the end.
  for (size_t size = 0; size < bytes.size(); ++size) {
    // Each prefix, from empty up to one byte short of the whole, must be refused.
    const auto partial = SecurityDescriptorToSddl(std::string(bytes.substr(0, size)));
    EXPECT_FALSE(partial) << size;
  }
  EXPECT_FALSE(SecurityDescriptorToSddl("not a descriptor, not at all"));
  // Bytes that are no descriptor fall back to lower-case hex; the explicit length keeps the NUL
  // byte in the value.
  EXPECT_EQ(AttributeValueMakeReadable(std::string("\x01\x00\x02", 3), atsSecurityDescriptor), "010002");
}

}  // namespace
}  // namespace rz::ldap
