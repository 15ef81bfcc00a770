// Client keys and certificate requests, checked by openssl and python3-cryptography.
#include "crypto/certificate_request.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/exceptions.h"
#include "common/files.h"
#include "pki_fixture.h"

namespace rz::crypto {
namespace {

using testing::Pki;

class CertificateRequestTest : public Pki {};

TEST_F(CertificateRequestTest, OracleAcceptsRequestAndEncryptedKey) {
  // A plain name and a non-ASCII one at the 64-character limit.
  std::string longName;
  for (int i = 0; i < 63; ++i) longName += 'a';
  longName += "\xC3\xA9";
  for (const std::string& name : {std::string("alice"), longName}) {
    SecretText password(std::string_view("p:w'\"d ok$"));
    ClientKeyRequest made = MakeClientKeyRequest(name, password);
    std::string request = Scratch("request.pem"), key = Scratch("key.pem");
    WriteSecretFile(request, made.csrPem);
    WriteSecretFile(key, made.privateKeyPem.str());
    // Arguments pass through the shell: the test values hold no single quote but the password's,
    // which is closed and reopened around it.
    std::string command = "/usr/bin/python3 " RZ_SOURCE_DIR "/tests/python/csr_oracle.py '" + request + "' '" + key +
                          "' 'p:w'\\''\"d ok$' '" + name + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << name;
  }
}

TEST_F(CertificateRequestTest, RefusesNamesNoCertificateCanCarry) {
  std::string tooLong(65, 'u');
  for (const std::string& name : {std::string(), tooLong, std::string("bad\xFFname")}) {
    EXPECT_FALSE(FitsCommonName(name));
    EXPECT_THROW(MakeClientKeyRequest(name, SecretText(std::string_view("pw"))), EPelkException);
  }
  EXPECT_TRUE(FitsCommonName(std::string(64, 'u')));
  EXPECT_THROW(MakeClientKeyRequest("bob", SecretText()), EPelkException);
}

}  // namespace
}  // namespace rz::crypto
