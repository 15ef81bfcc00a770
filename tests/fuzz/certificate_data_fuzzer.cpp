// Certificate, key, PEM and signed-JSON readers fed with arbitrary bytes: none may crash, leak or
// read out of bounds, whatever the data.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text/encoding.h"
#include "crypto/aes_cbc.h"
#include "crypto/pelk_signer.h"
#include "crypto/signed_json.h"

namespace {

// One small key for the envelope and OAEP readers, made once.
const rz::crypto::CryptCertPtr& Key() {
  // Made on first use and kept for the whole run, so each input pays only for the reads; the RSA
  // key goes out as PEM and comes back through the same loader the input is fed to below.
  static const rz::crypto::CryptCertPtr key = [] {
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    rz::crypto::ossl::BioPtr bio = rz::crypto::ossl::WriteBio();
    PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr);
    EVP_PKEY_free(pkey);
    return rz::crypto::CryptCert::Load(rz::crypto::ossl::BioText(bio.get()), rz::crypto::ContentKind::PrivateKey, "");
  }();
  return key;
}

template <class Work>
void Quietly(Work work) {
  // Reader exceptions are swallowed so that every later reader still runs; crashes, leaks and
  // overruns still surface.
  try {
    work();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  // Calls outside Quietly must not throw: an exception escaping here ends the run as a crash.
  rz::crypto::ChainFromPem(data);
  rz::Base64Decode(data);
  Quietly([&] { rz::crypto::LoadCertificatesFromPem(data); });
  // The same bytes tried as each content kind, with a password given.
  for (auto kind : {rz::crypto::ContentKind::Certificate, rz::crypto::ContentKind::CertificateWithKey,
                    rz::crypto::ContentKind::PrivateKey})
    rz::crypto::CryptCert::Load(data, kind, "pw");
  Key()->Decrypt(data);
  Quietly([&] { rz::crypto::SerializeForSignature(data); });
  Quietly([&] {
    rz::JsonDoc doc = rz::JsonDoc::Parse(data);
    rz::crypto::PelkSignatureChecker checker(std::string_view{});
    std::string reason;
    checker.CheckJsonSignature(doc, reason, 1);
  });
  Quietly([&] {
    // One fixed 16-byte key; the same bytes are decrypted under both paddings.
    rz::crypto::AesCbc aes(std::string(16, 'k'));
    aes.Decrypt(data, std::nullopt, rz::crypto::AesPadding::CiphertextStealing);
    aes.Decrypt(data, std::nullopt, rz::crypto::AesPadding::Pkcs7);
  });
  return 0;
}
