// Decoding NetLogon answers from crafted bytes: both answer kinds, the flags, and names that try
// to loop, run forward or grow without end.
#include "ldap/discovery/cldap_netlogon.h"

#include <gtest/gtest.h>

#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

// Little-endian 32-bit word: Le32(5) is the bytes 05 00 00 00.
std::string Le32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// A name label: its length byte, then the text, so Label("dc1") is the byte 3 followed by dc1.
std::string Label(std::string_view text) { return static_cast<char>(text.size()) + std::string(text); }

// A compression pointer: the top two bits set and a 14-bit offset, so Pointer(24) is C0 18 and
// Pointer(0x3FFF) is FF FF.
std::string Pointer(size_t offset) {
  return {static_cast<char>(0xC0 | (offset >> 8)), static_cast<char>(offset & 0xFF)};
}

const std::string kGuid = "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f";
const std::string kVersionAndTokens = Le32(5) + "\xff\xff\xff\xff";

// Opcode, flags and GUID take 4 + 4 + 16 = 24 bytes, which is why the names start at offset 24.
std::string Value(uint32_t opcode, uint32_t flags, const std::string& names,
                  const std::string& tail = kVersionAndTokens) {
  return Le32(opcode) + Le32(flags) + kGuid + names + tail;
}

// The eight names as a controller compresses them: offsets count from the value's start.
std::string ControllerNames(std::string_view sixth) {
  std::string names = Label("samdom") + Label("test") + '\0';  // forest at 24
  // The forest takes 1+6+1+4+1 = 13 bytes, so every pointer back to 24 reads samdom.test.
  names += Pointer(24);                                         // domain
  names += Label("dc1") + Pointer(24);                          // host name
  names += Label("SAMDOM") + '\0' + Label("DC1") + '\0';
  // The sixth name is read as unk in every case and as user only for opcode 25; empty, it is a
  // single zero byte.
  names += sixth.empty() ? std::string(1, '\0') : Label(sixth) + '\0';
  // Offset of the server site label, taken before it is appended, so the last pointer makes the
  // client site the same name.
  const size_t site = 24 + names.size();
  names += Label("Default-First-Site-Name") + '\0' + Pointer(site);
  return names;
}

TEST(CldapNetlogon, DecodesBothAnswerKinds) {
  struct Case {
    uint32_t opcode, flags;
    std::string sixth;
    CldapDomainLogonType type;
    std::string user, flagsText;
  };
  const std::string usual = "PDC,GC,LDAP,DS,KDC,TimeServer,Closest,Writable,GoodTimeServer";
  const Case cases[] = {
      {23, 0x3FD, "", CldapDomainLogonType::Anonymous, "", usual},
      {25, 0x3FF, "alice", CldapDomainLogonType::User, "alice", usual},  // bit 1 never shows
      {0x10017, 0x13FD, "x", CldapDomainLogonType::Unknown, "", usual},  // opcode is the whole word
      {23, 0x7FF, "", CldapDomainLogonType::Anonymous, "", usual + ",NonDomainNC"},
      {23, 0xFFFF0000, "", CldapDomainLogonType::Anonymous, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    CldapDomainInfo info;
    ASSERT_TRUE(DecodeNetlogonValue(Value(c.opcode, c.flags, ControllerNames(c.sixth)), info));
    EXPECT_EQ(info.logonType, c.type);
    EXPECT_EQ(info.opcode, c.opcode);
    // rawFlags keeps every bit as sent while flags holds the parsed set; 0xFFFF0000 sets no known
    // flag and renders as empty text.
    EXPECT_EQ(info.rawFlags, c.flags);
    EXPECT_EQ(CldapFlagsToText(info.flags), c.flagsText);
    EXPECT_EQ(info.forest, "samdom.test");
    EXPECT_EQ(info.domain, "samdom.test");
    EXPECT_EQ(info.hostName, "dc1.samdom.test");
    EXPECT_EQ(info.netbiosDomain, "SAMDOM");
    EXPECT_EQ(info.netbiosHostName, "DC1");
    EXPECT_EQ(info.unk, c.sixth);
    EXPECT_EQ(info.user, c.user);
    EXPECT_EQ(info.serverSite, "Default-First-Site-Name");
    EXPECT_EQ(info.clientSite, "Default-First-Site-Name");
    EXPECT_EQ(info.ntVersion, 5U);
    // The first three GUID fields are little-endian: bytes 10 11 12 13 show as 13121110.
    EXPECT_EQ(GuidToText(info.guid, GuidStyle::UpperBraced), "{13121110-1514-1716-1819-1A1B1C1D1E1F}");
  }
  EXPECT_EQ(CldapLogonTypeToText(CldapDomainLogonType::Unknown), "Unknown");
}

// Names whose forest label hides a chain of backward pointers: the domain name enters it at the
// last link, so that reading it takes `jumps` pointers before reaching an empty name.
std::string PointerChain(int jumps) {
  // The label's payload starts at 25; its zero byte there is the empty name, and link 1 sits at
  // 26.
  std::string payload(1, '\0');  // the empty name at 25 that ends the chain
  // Link 1 points to 25 and each later link n, at 26 + 2(n-1), points to the link before it at 26
  // + 2(n-2).
  for (int link = 1; link < jumps; ++link) payload += Pointer(25 + (link == 1 ? 0 : 1 + 2 * (link - 2)));
  // With jumps 1 the domain pointer goes straight to 25; with 16 it is one pointer followed by 15
  // links.
  const size_t last = 25 + (jumps == 1 ? 0 : 1 + 2 * (jumps - 2));
  std::string names = Label(payload) + '\0' + Pointer(last);
  // The six remaining names are empty, making eight in all.
  for (int i = 0; i < 6; ++i) names += '\0';
  return names;
}

TEST(CldapNetlogon, RefusesHostileOrCutAnswers) {
  const std::string sixEmpty(6, '\0');
  const std::string label63(63, 'a');
  struct Case {
    const char* what;
    std::string value;
    bool decodes;
  };
  // A pointer must point before itself, 16 jumps are the most a name may take, and at least five
  // bytes must follow the eight names.
  const Case cases[] = {
      {"pointer to itself", Value(23, 0, Pointer(24) + std::string(7, '\0')), false},
      {"pointer forward", Value(23, 0, Pointer(26) + std::string(7, '\0')), false},
      {"pointer past the value", Value(23, 0, Pointer(0x3FFF) + std::string(7, '\0')), false},
      {"two names pointing at each other",
       Value(23, 0, Label("a") + Pointer(28) + Label("b") + Pointer(24) + sixEmpty), false},
      {"pointer cut in half", Value(23, 0, std::string(7, '\0') + "\xC0", ""), false},
      {"reserved label kind", Value(23, 0, "\x40" + std::string(8, '\0')), false},
      {"label past the end", Value(23, 0, std::string(7, '\0') + "\x3F" "abc", ""), false},
      {"16 jumps", Value(23, 0, PointerChain(16)), true},
      {"17 jumps", Value(23, 0, PointerChain(17)), false},
      {"name of 255 bytes", Value(23, 0, Label(label63) + Label(label63) + Label(label63) + Label(label63) +
                                             std::string(8, '\0')),
       true},
      {"name of 256 bytes", Value(23, 0, Label(label63) + Label(label63) + Label(label63) + Label(label63) +
                                             Label("b").substr(0, 2) + std::string(8, '\0')),
       false},
      {"five bytes after the names", Value(23, 0, std::string(8, '\0'), Le32(5) + "\xff"), true},
      {"four bytes after the names", Value(23, 0, std::string(8, '\0'), Le32(5)), false},
      {"one name missing", Value(23, 0, std::string(7, '\0'), ""), false},
      {"shorter than the header", Le32(23) + Le32(0), false},
  };
  for (const Case& c : cases) {
    CldapDomainInfo info;
    EXPECT_EQ(DecodeNetlogonValue(c.value, info), c.decodes) << c.what;
  }
  CldapDomainInfo info;
  // The accepted 16-jump chain ends at the empty name at 25, so the domain reads as empty.
  ASSERT_TRUE(DecodeNetlogonValue(Value(23, 0, PointerChain(16)), info));
  EXPECT_EQ(info.domain, "");
}

TEST(CldapNetlogon, RequestRefusesNamesThatAreNoDomain) {
  for (const char* name : {"", "dom*ain", "dom\\ain"}) {
    try {
      CldapNetlogonRequest(1, name);
      ADD_FAILURE() << name;
    } catch (const ELdap& e) {
      // The message ends with the refused name as given, the empty one included.
      EXPECT_EQ(std::string(e.what()), std::string("Invalid input name: ") + name);
    }
  }
  // The version travels as four raw bytes, not as the escape text.
  const std::string request = CldapNetlogonRequest(1, "samdom.test");
  // Tag 0x04, length 4, then the value 6 as a little-endian word.
  EXPECT_NE(request.find(std::string("\x04\x04\x06\x00\x00\x00", 6)), std::string::npos);
}

}  // namespace
}  // namespace rz::ldap
