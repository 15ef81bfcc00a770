// The PEM block scanner: where blocks begin and end, their labels and bytes, line ends, and the
// refusal of a block that is not closed.
#include "crypto/pem_blocks.h"

#include <gtest/gtest.h>

#include "common/text/encoding.h"

namespace rz::crypto {
namespace {

std::string Block(const std::string& label, const std::string& base64, const std::string& eol = "\n") {
  return "-----BEGIN " + label + "-----" + eol + base64 + eol + "-----END " + label + "-----" + eol;
}

std::vector<std::string> Labels(const PemScan& scan) {
  std::vector<std::string> labels;
  for (const PemBlock& block : scan.blocks) labels.emplace_back(block.label);
  return labels;
}

TEST(PemBlocks, BlocksOfAnyLabelInTextOrderWithTheirBytes) {
  const std::string key = Block("PRIVATE KEY", Base64Encode("key bytes"));
  const std::string cert = Block("CERTIFICATE", Base64Encode("certificate bytes"), "\r\n");
  const std::string text = "junk before\n" + key + "between\r\n" + cert + Block("X509 CRL", "AAAA") + "tail";
  const PemScan scan = ScanPem(text);
  EXPECT_EQ(scan.fault, "");
  EXPECT_EQ(Labels(scan), (std::vector<std::string>{"PRIVATE KEY", "CERTIFICATE", "X509 CRL"}));
  // The text runs from the begin line through the end line's dashes, line ends after it left out.
  EXPECT_EQ(scan.blocks[0].text, key.substr(0, key.size() - 1));
  EXPECT_EQ(scan.blocks[1].text, cert.substr(0, cert.size() - 2));
  EXPECT_EQ(scan.blocks[0].Der(), "key bytes");
  EXPECT_EQ(scan.blocks[1].Der(), "certificate bytes");  // CR LF line ends
  EXPECT_TRUE(scan.blocks[0].IsPrivateKey());
  EXPECT_FALSE(scan.blocks[1].IsPrivateKey());
  EXPECT_EQ(PemBlocks(text).size(), 3u);
}

TEST(PemBlocks, HeadersEndAtTheFirstEmptyLine) {
  for (const std::string& eol : {std::string("\n"), std::string("\r\n")}) {
    const std::string text = "-----BEGIN RSA PRIVATE KEY-----" + eol + "Proc-Type: 4,ENCRYPTED" + eol +
                             "DEK-Info: AES-128-CBC,00" + eol + eol + Base64Encode("sealed") + eol +
                             "-----END RSA PRIVATE KEY-----";
    const std::vector<PemBlock> blocks = PemBlocks(text);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].HasHeaders());
    EXPECT_TRUE(blocks[0].IsPrivateKey());
    EXPECT_EQ(blocks[0].Der(), "sealed");
  }
  // Headers with no empty line after them, and a body that is no Base64, have no bytes.
  EXPECT_EQ(PemBlocks(Block("X", "Proc-Type: 4,ENCRYPTED"))[0].Der(), std::nullopt);
  EXPECT_EQ(PemBlocks(Block("X", "no base64 ***"))[0].Der(), std::nullopt);
}

TEST(PemBlocks, ABlockNotClosedByItsOwnEndLineStopsTheScanWithAFault) {
  const std::string cert = Block("CERTIFICATE", "AAAA");
  struct Case {
    std::string text;
    size_t whole;  // blocks read before the fault
    std::string fault;
  };
  const Case cases[] = {
      {cert + "-----BEGIN CERTIFICATE-----\nAAAA\n", 1, "The PEM block \"-----BEGIN CERTIFICATE-----\" has no end line"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERT", 0,
       "The PEM block \"-----BEGIN CERTIFICATE-----\" is not closed by \"-----END CERTIFICATE-----\""},
      // A block that lost its end line takes in no block after it, of its own label or another.
      {cert + "-----BEGIN CERTIFICATE-----\nAA\n" + cert, 1,
       "The PEM block \"-----BEGIN CERTIFICATE-----\" has no end line before \"-----BEGIN CERTIFICATE-----\""},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n" + Block("PRIVATE KEY", "AAAA") + cert, 0,
       "The PEM block \"-----BEGIN CERTIFICATE-----\" has no end line before \"-----BEGIN PRIVATE KEY-----\""},
      // The first end line closes a block: a key's end line does not close a certificate.
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n" + cert, 0,
       "The PEM block \"-----BEGIN CERTIFICATE-----\" is not closed by \"-----END CERTIFICATE-----\""},
      {"-----BEGIN CERTIFICATE-----", 0, "The PEM block \"-----BEGIN CERTIFICATE-----\" has no end line"},
  };
  for (const Case& c : cases) {
    const PemScan scan = ScanPem(c.text);
    EXPECT_EQ(scan.blocks.size(), c.whole) << c.text;
    EXPECT_EQ(scan.fault, c.fault) << c.text;
    EXPECT_TRUE(HasPemBeginLine(c.text));
    try {
      PemBlocks(c.text);
      ADD_FAILURE() << "no fault raised for " << c.text;
    } catch (const EPEMFile& error) {
      EXPECT_EQ(error.Message(), c.fault);
    }
  }
}

// A reader of one certificate or key reads as OpenSSL's does: the block runs to the first end
// line, begin lines and all, and its Base64 ends where an end line glued to it or indented starts.
TEST(PemBlocks, AReaderOfOneObjectTakesABlockToItsFirstEndLine) {
  const std::string second = Block("CERTIFICATE", Base64Encode("second")), crl = Block("X509 CRL", "AAAA");
  const std::string glued = "-----BEGIN CERTIFICATE-----\n" + Base64Encode("first") + "-----END CERTIFICATE-----\n";
  const std::string indented = "-----BEGIN CERTIFICATE-----\r\n" + Base64Encode("first") + "\r\n\t -----END CERTIFICATE-----\r\n";
  for (const std::string& first : {glued, indented}) {
    const std::string text = first + second + crl;
    const PemScan one = ScanPem(text, PemReader::OneObject);
    EXPECT_EQ(one.fault, "");
    EXPECT_EQ(Labels(one), (std::vector<std::string>{"CERTIFICATE", "X509 CRL"}));
    EXPECT_EQ(one.blocks[0].Der(), "first");
    EXPECT_EQ(ScanPem(text).fault,
              "The PEM block \"-----BEGIN CERTIFICATE-----\" has no end line before \"-----BEGIN CERTIFICATE-----\"");
    // The end line that closes it must still be of its own label.
    EXPECT_EQ(ScanPem(first + Block("PRIVATE KEY", "AAAA"), PemReader::OneObject).fault,
              "The PEM block \"-----BEGIN CERTIFICATE-----\" is not closed by \"-----END CERTIFICATE-----\"");
  }
}

// A marker is read as OpenSSL reads it: at the start of its line, the line's end after its dashes
// but for blanks, CR and the like; a byte order mark may open the first line of a search.
TEST(PemBlocks, MarkersCountOnlyAsWholeLines) {
  const std::string cert = Block("CERTIFICATE", "AAAA"), crl = Block("X509 CRL", "AAAA");
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> labels;
    std::string fault;
  };
  const std::string notClosed = "The PEM block \"-----BEGIN CERTIFICATE-----\" is not closed by \"-----END CERTIFICATE-----\"";
  const Case cases[] = {
      {"a line that quotes a begin line", "# blocks start with -----BEGIN CERTIFICATE-----\n" + cert + crl,
       {"CERTIFICATE", "X509 CRL"}, ""},
      {"text before a begin line makes its block text", "see: " + cert + crl, {"X509 CRL"}, ""},
      {"a begin line indented", " " + cert + crl, {"X509 CRL"}, ""},
      {"a begin line followed by text", "-----BEGIN CERTIFICATE----- x\nAAAA\n-----END CERTIFICATE-----\n" + crl,
       {"X509 CRL"}, ""},
      {"Base64 on the begin line", "-----BEGIN CERTIFICATE-----AAAA\n-----END CERTIFICATE-----\n" + crl, {"X509 CRL"}, ""},
      {"blanks, controls and bytes above ASCII after the dashes",
       "-----BEGIN CERTIFICATE-----  \t\x01\xe9\r\nAAAA\n-----END CERTIFICATE-----\t \r\n" + crl,
       {"CERTIFICATE", "X509 CRL"}, ""},
      {"an end line followed by text", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE----- x\n" + crl, {},
       notClosed},
      {"a label with dashes in it", "-----BEGIN CERTIFICATE-----X-----\nAAAA\n-----END CERTIFICATE-----\n", {},
       "The PEM block \"-----BEGIN CERTIFICATE-----X-----\" is not closed by \"-----END CERTIFICATE-----X-----\""},
      {"an end marker inside a line is no end line", "-----BEGIN CERTIFICATE-----\nAAAA -----END CERTIFICATE-----\n",
       {}, "The PEM block \"-----BEGIN CERTIFICATE-----\" has no end line"},
      {"a begin marker inside a block's line is no begin line",
       "-----BEGIN CERTIFICATE-----\nAA -----BEGIN X509 CRL-----\n-----END CERTIFICATE-----\n", {"CERTIFICATE"}, ""},
      {"a byte order mark at the start and after an end line", mark + cert + mark + crl, {"CERTIFICATE", "X509 CRL"}, ""},
      {"a byte order mark after a blank line or another mark", cert + "\n" + mark + crl + mark + mark + cert,
       {"CERTIFICATE"}, ""},
  };
  for (const Case& c : cases) {
    const PemScan scan = ScanPem(c.text);
    EXPECT_EQ(Labels(scan), c.labels) << c.what;
    EXPECT_EQ(scan.fault, c.fault) << c.what;
  }
  EXPECT_FALSE(HasPemBeginLine("see: " + cert));
  EXPECT_TRUE(HasPemBeginLine(mark + cert));
  // The block's bytes are those of the lines between its marker lines, each without its tail.
  EXPECT_EQ(PemBlocks("-----BEGIN CERTIFICATE-----\xe9\r\n" + Base64Encode("bytes") + "\r\n-----END CERTIFICATE-----")[0].Der(),
            "bytes");
  EXPECT_EQ(PemBlocks(Block("CERTIFICATE", "Ynl0\x01\xe9\nZXM=\t\x7f"))[0].Der(), std::nullopt);  // DEL is no tail
  EXPECT_EQ(PemBlocks(Block("CERTIFICATE", "Ynl0\x01\xe9\nZXM=\t"))[0].Der(), "bytes");
}

TEST(PemBlocks, TextsWithNoBeginLineHaveNoBlocksAndNoFault) {
  const std::string longLabel(kLongestPemLabel + 1, 'A');
  for (const std::string& text :
       {std::string(), std::string("no pem"), std::string("-----END CERTIFICATE-----\n"),
        std::string("-----BEGIN -----\nAAAA\n-----END -----"), std::string("-----BEGIN CERT\nIFICATE-----\n"),
        "-----BEGIN " + longLabel + "-----\nAAAA\n-----END " + longLabel + "-----\n",
        std::string("-----BEGIN CERT\xff-----\nAAAA\n-----END CERT\xff-----\n")}) {
    const PemScan scan = ScanPem(text);
    EXPECT_TRUE(scan.blocks.empty()) << text;
    EXPECT_EQ(scan.fault, "") << text;
    EXPECT_FALSE(HasPemBeginLine(text)) << text;
  }
  // An end line before any begin line, and a broken begin line, are passed over.
  const std::string cert = Block("CERTIFICATE", "AAAA");
  EXPECT_EQ(PemBlocks("-----END CERTIFICATE-----\n-----BEGIN \n" + cert).size(), 1u);
  // The longest label still reads.
  const std::string longest(kLongestPemLabel, 'B');
  EXPECT_EQ(PemBlocks(Block(longest, "AAAA"))[0].label, longest);
}

}  // namespace
}  // namespace rz::crypto
