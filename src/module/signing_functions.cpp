// The signing and certificate functions: canonical JSON for signatures, signing and verifying
// JSON documents, the built-in code-signing certificate and the system CA bundle.
#include "common/dates/dates.h"
#include "crypto/certificate_chain.h"
#include "crypto/pelk_signer.h"
#include "crypto/signed_json.h"
#include "host/args.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"

namespace rz::module {
namespace {

using py::BufferArg;
using py::Guarded;

// The text of a bytes argument, up to its first NUL.
std::string TextUpToNul(const BufferArg& arg) {
  std::string bytes = arg.Bytes();
  return bytes.substr(0, bytes.find('\0'));
}

JsonDoc ParseJsonObject(const std::string& text) {
  JsonDoc doc;
  if (!JsonDoc::TryParse(text, doc) || !doc.IsObject()) throw EPelkException("Bad JSON data");
  return doc;
}

// No signature line: CPython's argument errors name no function.
constexpr const char* kSerializeFormat = "s";
using SignJsonSignature =
    py::Signature<"s*s*|zs*pzp",
                  "sign_json_data(json_data:str, key_pem:str, key_pwd:str=None, cert_pem:str=None, "
                  "include_signer_certificates:bool=True, signature_date:str=None, join_signed_attributes:bool=True) -> "
                  "str">;
// Its doc string names other parameters than the name its errors quote.
using VerifyJsonSignature = py::NamedSignature<"s*s*", "verify_json_data(jsondatat:str, certpem:str)->boolean",
                                               "json_data:str, cert_pem:str -> boolean">;

PyObject* SerializeForSignatureFunction(PyObject*, PyObject* args) {
  return Guarded([&] {
    const char* json = nullptr;
    py::ParseArgs(args, kSerializeFormat, &json);
    return BytesResult(crypto::SerializeForSignature(py::TextArg(json)));
  });
}

PyObject* SignJsonData(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    static const char* keywords[] = {"json_data",
                                     "key_pem",
                                     "key_pwd",
                                     "cert_pem",
                                     "include_signer_certificates",
                                     "signature_date",
                                     "join_signed_attributes",
                                     nullptr};
    BufferArg jsonData, keyPem, certPem;
    const char* keyPassword = nullptr;
    const char* signatureDate = nullptr;
    int includeCertificates = 1, joinAttributes = 0;
    py::ParseArgs(args, kwargs, SignJsonSignature::Format(), keywords, jsonData.Out(), keyPem.Out(), &keyPassword,
                  certPem.Out(), &includeCertificates, &signatureDate, &joinAttributes);
    JsonDoc doc = ParseJsonObject(TextUpToNul(jsonData));
    std::string keyText = TextUpToNul(keyPem);
    SecretText password = py::SecretArg(keyPassword);
    // The chain first: of several keys in key_pem, the one of the chain's signer is taken, and the
    // signer's certificate is the one whose usage is checked.
    crypto::X509CertificatesChain chain = crypto::LoadCertificatesFromPem(TextUpToNul(certPem));
    crypto::CryptCertPtr key = crypto::LoadSignerKey(keyText, password, chain);
    crypto::PelkSigner signer(key, std::move(chain));
    DateTimeValue date = IsoStrToDateTime(py::TextArg(signatureDate));
    signer.SignJsonDoc(doc, {}, includeCertificates != 0, joinAttributes != 0, date);
    return StrResult(doc.ToJson());
  });
}

PyObject* VerifyJsonData(PyObject*, PyObject* args) {
  return Guarded([&] {
    BufferArg jsonData, certPem;
    py::ParseArgs(args, VerifyJsonSignature::Format(), jsonData.Out(), certPem.Out());
    JsonDoc doc = ParseJsonObject(TextUpToNul(jsonData));
    crypto::PelkSignatureChecker checker(TextUpToNul(certPem));
    // Trusted certificates that cannot all be read are no answer about the signature.
    if (!checker.PemFault().empty()) throw EPelkException("Error in verify_json_data: " + checker.PemFault());
    std::string reason;
    // A failed check raises with its reason: callers never get a quiet False.
    if (!checker.CheckJsonSignature(doc, reason)) throw EPelkException("Error in verify_json_data: " + reason);
    return BoolResult(true);
  });
}

PyObject* GetCodeSigningKivPem(PyObject*, PyObject*) {
  return Guarded([] { return BytesResult(crypto::GetCodeSigningCertificatePem()); });
}

}  // namespace

const py::MethodEntry kSerializeForSignatureEntry = py::Positional(
    "serialize_for_signature", SerializeForSignatureFunction, "Returns json serialized data from json data");
const py::MethodEntry kGetCodeSigningKivPemEntry = py::Positional(
    "get_code_signing_kiv_pem", GetCodeSigningKivPem, "-> str Returns PEM X509 Code signing certificate for KIV");
const py::MethodEntry kSignJsonDataEntry = py::WithKeywords("sign_json_data", SignJsonData, SignJsonSignature::Doc());
const py::MethodEntry kVerifyJsonDataEntry =
    py::Positional("verify_json_data", VerifyJsonData, VerifyJsonSignature::Doc());

}  // namespace rz::module
