// The blob structures and the reader over blobs made by the test-side NDR writer (whose well-formed
// output Samba's ndrdump decodes, see tests/python/test_djoin.py).
#include "djoin/djoin_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions.h"
#include "common/text/ascii.h"
#include "djoin/ndr_writer.h"

namespace rz::djoin {
namespace {

using test::WriterBytes;

// Runs ParseDJoinBinary and returns the message of any EPelkException it throws, or an empty
// string when parsing completes, so tests compare with "" to mean success; exceptions of other
// types pass through.
std::string FailureOf(const std::string& ndr) {
  try {
    ParseDJoinBinary(ndr);
  } catch (const EPelkException& failure) {
    return failure.Message();
  }
  return "";
}

// Text fields keep the NUL they were stored with, so each comparison trims blanks and controls
// first.
TEST(DJoinReader, TypicalBlobGivesEveryField) {
  // The password has a two-byte and a four-byte character; the reader hands it back as the UTF-8
  // bytes checked below.
  DJoin join = ParseDJoinBinary(WriterBytes("d.typical(password='pw-\\u00e9\\U0001F600', rid=1110)"));
  EXPECT_EQ(TrimAscii(join.machineDomain, TrimSet::BlanksAndControls), "samdom.test");
  EXPECT_EQ(join.machineDomain, std::string("samdom.test\0", 12));  // as stored, NUL included
  EXPECT_EQ(TrimAscii(join.machinePassword.str(), TrimSet::BlanksAndControls), "pw-\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(TrimAscii(join.netbiosDomainName, TrimSet::BlanksAndControls), "SAMDOM");
  EXPECT_EQ(DomainGuidText(join.domainGuid), "dc5e54d2-aa96-47c8-bf91-efddd6845c2e");
  EXPECT_EQ(DomainSidText(join.domainSid), "S-1-5-21-2978847268-2848574422-3007917348");
  EXPECT_EQ(TrimAscii(join.dcName, TrimSet::BlanksAndControls), "\\\\dc1.samdom.test");
  // The flags have the top bit set, so this checks that the whole unsigned 32-bit value survives
  // the read.
  EXPECT_EQ(join.dcFlags, 0xE00013FDu);
  EXPECT_EQ(join.rid, 1110u);
}

TEST(DJoinReader, PoliciesOfThePolicyPart) {
  // Odd-length values make the writer pad before the next integer, as NDR does.
  DJoin join = ParseDJoinBinary(WriterBytes(R"(d.provision([d.package_blob(d.Package(d.PartCollection([
      d.policy_part(d.PolicyPart([
          d.PolicyElementList('GPO one', [d.PolicyElement('Software\\P', 'Name', 1, 'ab\0'.encode('utf-16-le')),
                                          d.PolicyElement('K', 'V', 3, b'\x01\x02\x03')]),
          d.PolicyElementList('GPO two', [])], extension=d.OpBlob(b'xyz')))])))]))"));
  // The two lists come back in blob order, and the second list, with no elements, still gives an
  // entry.
  ASSERT_EQ(join.policies.size(), 2u);
  const GroupPolicy& first = join.policies[0];
  EXPECT_EQ(TrimAscii(first.source, TrimSet::BlanksAndControls), "GPO one");
  ASSERT_EQ(first.values.size(), 2u);
  EXPECT_EQ(TrimAscii(first.values[0].keyPath, TrimSet::BlanksAndControls), "Software\\P");
  EXPECT_EQ(first.values[0].valueType, 1u);
  // Value data stays raw: 'ab\0' in UTF-16LE is the six bytes a, 0, b, 0, 0, 0.
  EXPECT_EQ(first.values[0].data, std::string("a\0b\0\0\0", 6));
  // This three-byte value comes right after the six-byte one, so its size and data are read
  // correctly only if the reader skipped the padding the writer put after the odd length.
  EXPECT_EQ(first.values[1].dataSize, 3u);
  EXPECT_EQ(first.values[1].data, "\x01\x02\x03");
  EXPECT_TRUE(join.policies[1].values.empty());
  // The blob has no join-provider part, so rid keeps its default of 0.
  EXPECT_EQ(join.rid, 0u);
}

// Each case ends with a Windows 7 blob; finding its machine name WS01 shows that the unknown
// content before it was stepped over by its declared size.
TEST(DJoinReader, UnknownContentIsSkippedWhole) {
  struct Case {
    const char* name;
    const char* blob;
  } cases[] = {
      {"unknown format before the Windows 7 blob", "d.provision([d.Blob(3, b'abcde'), d.win7_blob(d.Win7Blob())])"},
      {"unknown part type and extensions everywhere",
       "d.provision([d.package_blob(d.Package(d.PartCollection([d.Part('01234567-89ab-cdef-0123-456789abcdef', "
       "b'abcde', extension=d.OpBlob(b'q')), d.joinprov3_part(d.JoinProv3(rid=7))], extension=d.OpBlob(b'12345')), "
       "extension=d.OpBlob(b'ext'))), d.win7_blob(d.Win7Blob())])"},
      // A format-2 blob announcing more bytes than its package used: reading resumes after them.
      {"format 2 content shorter than its size",
       "d.provision([d.Blob(2, d.serialised_ptr(d.Package(d.PartCollection([]))) + b'\\0' * 12), "
       "d.win7_blob(d.Win7Blob())])"},
  };
  // The case name is streamed into the failure message so that a failing row can be told apart.
  for (const Case& c : cases) {
    DJoin join = ParseDJoinBinary(WriterBytes(c.blob));
    EXPECT_EQ(TrimAscii(join.machineName, TrimSet::BlanksAndControls), "WS01") << c.name;
  }
  // In the second case the join-provider part comes after the unknown part, and its rid of 7 shows
  // that parts after an unknown one are still read.
  EXPECT_EQ(ParseDJoinBinary(WriterBytes(cases[1].blob)).rid, 7u);
}

TEST(DJoinReader, LaterBlobOverwritesEarlierOne) {
  DJoin join = ParseDJoinBinary(WriterBytes(
      "d.provision([d.win7_blob(d.Win7Blob(machine_name='FIRST')), d.win7_blob(d.Win7Blob(machine_name='SECOND'))])"));
  // Both blobs fill the same field, and the one read last is the one kept.
  EXPECT_EQ(TrimAscii(join.machineName, TrimSet::BlanksAndControls), "SECOND");
}

TEST(DJoinReader, NullPointersAddNothing) {
  struct Case {
    const char* name;
    const char* blob;
  } cases[] = {
      {"no blobs", "d.provision(None)"},
      {"null provision data", "d.serialised_ptr(None)"},
      {"no SID and null strings", "d.provision([d.win7_blob(d.Win7Blob(domain_sid=None, machine_name=None, "
                                  "dc_site=None, domain_guid=bytes(16)))])"},
      {"null join-provider part", "d.provision([d.package_blob(d.Package(d.PartCollection([d.Part(d.PART_JOINPROV3, "
                                  "d.serialised_ptr(None))])))])"},
  };
  // Each case must leave the name, SID, GUID and rid at the values of an empty result rather than
  // fail.
  for (const Case& c : cases) {
    DJoin join = ParseDJoinBinary(WriterBytes(c.blob));
    EXPECT_TRUE(join.machineName.empty()) << c.name;
    EXPECT_TRUE(join.domainSid.empty()) << c.name;
    EXPECT_EQ(DomainGuidText(join.domainGuid), "") << c.name;
    EXPECT_EQ(join.rid, 0u) << c.name;
  }
}

TEST(DJoinReader, SizeMismatchesAndOverrunsFail) {
  // The message gives the declared size, then the number of bytes actually there.
  EXPECT_EQ(FailureOf(WriterBytes("d.provision([d.Blob(1, b'abcd', size=5)])")),
            "Expected blob size and actual size differs: 5 - 4");
  // The declared size 0xFFFFFFFF appears as -1, so the message prints it as a signed 32-bit
  // number.
  EXPECT_EQ(FailureOf(WriterBytes("d.provision([d.Blob(9, b'abcd', size=0xFFFFFFFF)])")),
            "Expected blob size and actual size differs: -1 - 4");
  // The same size check applies to a part inside a package, not only to a top-level blob.
  EXPECT_EQ(FailureOf(WriterBytes("d.provision([d.package_blob(d.Package(d.PartCollection([d.Part('01234567-89ab-"
                                  "cdef-0123-456789abcdef', b'abc', size=2)])))])")),
            "Expected blob size and actual size differs: 2 - 3");
  // Content that needs more bytes than its blob holds fails rather than reading on into the next blob.
  EXPECT_EQ(FailureOf(WriterBytes("d.provision([d.Blob(1, d.serialised_value(d.Win7Blob())[:-60]), "
                                  "d.win7_blob(d.Win7Blob())])")),
            "NDR context out of bounds");
  // GPO element data has its own size check and its own message, in the same declared-then-actual
  // order.
  EXPECT_EQ(FailureOf(WriterBytes("d.provision([d.package_blob(d.Package(d.PartCollection([d.policy_part(d.PolicyPart("
                                  "[d.PolicyElementList('s', [d.PolicyElement('k', 'v', 4, b'1234', size=8)])]))])))])")),
            "Expected GPO data size and actual size differs: 8 - 4");
}

// Every prefix of a well-formed blob fails cleanly; none reads past its end.
TEST(DJoinReader, EveryTruncationFails) {
  // The blob holds every kind of content the reader knows, and the first check confirms it parses
  // whole. The loop runs lengths 0 through size − 9, so every prefix tried lacks at least nine
  // bytes, more than the seven unread padding bytes. For example, a 200-byte blob is tried at
  // lengths 0 to 191.
  std::string ndr = WriterBytes(
      "d.provision([d.win7_blob(d.Win7Blob()), d.package_blob(d.Package(d.PartCollection([d.joinprov3_part("
      "d.JoinProv3()), d.policy_part(d.PolicyPart([d.PolicyElementList('s', [d.PolicyElement('k', 'v', 4, "
      "b'1234')])]))])))])");
  EXPECT_EQ(FailureOf(ndr), "");
  // The last 7 bytes are padding of the outer value to 8 bytes, which nothing reads.
  for (size_t length = 0; length + 8 < ndr.size(); ++length)
    EXPECT_NE(FailureOf(ndr.substr(0, length)), "") << length;
}

// The file text is UTF-16 with a byte-order mark, selected by the second argument; with false the
// text is taken as plain Base64.
TEST(DJoinReader, TextLayers) {
  std::string file = WriterBytes("d.file_text(d.typical())");
  EXPECT_EQ(ParseDJoinBase64(file, true).rid, 1110u);
  struct Case {
    const char* name;
    std::string text;
    bool isUtf16;
    std::string failure;
  } cases[] = {
      {"no NUL unit at the end: the text is kept whole", WriterBytes("d.file_text(d.typical(), nul=False)"), true, ""},
      {"no byte-order mark", file.substr(2), true, "Domain-join data is not a UTF-16 text: no byte-order mark"},
      {"big-endian mark", "\xFE\xFF" + file.substr(2), true, "Domain-join data is not a UTF-16 text: no byte-order mark"},
      {"odd length", file + "x", true, "Domain-join data is not a UTF-16 text: odd length"},
      {"line break in the Base64", "QUJD\nREVG", false, "Invalid Base64 in domain-join data"},
      {"missing fill", "QUJDRA", false, "Invalid Base64 in domain-join data"},
      {"character outside the alphabet", "QUJD*A==", false, "Invalid Base64 in domain-join data"},
      {"valid Base64 of no NDR", "QUJD", false, "NDR context out of bounds"},
  };
  // An empty failure string in a case means the call must succeed.
  for (const Case& c : cases) {
    std::string failure;
    try {
      ParseDJoinBase64(c.text, c.isUtf16);
    } catch (const EPelkException& error) {
      failure = error.Message();
    }
    EXPECT_EQ(failure, c.failure) << c.name;
  }
}

TEST(DJoinReader, DescriptionTexts) {
  // Leading blanks and controls such as \x01, and trailing NULs, are removed; the space inside the
  // text is kept.
  EXPECT_EQ(TrimAscii(std::string_view(" \t\x01name x\0\0", 11), TrimSet::BlanksAndControls), "name x");
  EXPECT_EQ(TrimAscii(std::string_view("\0\0", 2), TrimSet::BlanksAndControls), "");
  GuidBytes ones;
  ones.fill(0xFF);
  // A GUID of all 0xFF bytes gives no text, while changing just its last byte gives the full
  // lower-case form.
  EXPECT_EQ(DomainGuidText(ones), "");
  ones[15] = 0xFE;
  EXPECT_EQ(DomainGuidText(ones), "ffffffff-ffff-ffff-ffff-fffffffffffe");
  // A SID's count byte claiming more sub-authorities than were read writes only those read.
  EXPECT_EQ(DomainSidText(std::string("\x01\x05\0\0\0\0\0\x05\x15\0\0\0", 12)), "S-1-5-21");
  // A SID whose first byte is 2 instead of 1 gives no text.
  EXPECT_EQ(DomainSidText(std::string("\x02\x00\0\0\0\0\0\x05", 8)), "");
  std::string longSid("\x01\xFF\0\0\0\0\0\x05", 8);
  longSid += std::string(4 * 255, '\xFF');
  // The full text would be "S-1-5" plus 255 × "-4294967295", which is 5 + 255 × 11 = 2810
  // characters; the result is cut to 255.
  EXPECT_EQ(DomainSidText(longSid).size(), 255u);
}

}  // namespace
}  // namespace rz::djoin
