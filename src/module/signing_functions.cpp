// The signing and certificate functions: canonical JSON for signatures, signing and verifying
// JSON documents, the built-in code-signing certificate and the system CA bundle.
#include "crypto/ca_bundle_path.h"
#include "crypto/certificate_chain.h"
#include "module/families.h"
#include "module/results.h"

namespace rz::module {
namespace {

using py::Guarded;

PyObject* GetCodeSigningKivPem(PyObject*, PyObject*) {
  return Guarded([] { return BytesResult(GetCodeSigningCertificatePem()); });
}

PyObject* GetSystemCabundlePath(PyObject*, PyObject*) {
  return Guarded([] { return StrResult(GetSystemCABundlePath()); });
}

}  // namespace

FunctionFamily SigningFunctions() {
  static const MainFunction table[] = {
      {2, py::Positional("get_code_signing_kiv_pem", GetCodeSigningKivPem,
                         "-> str Returns PEM X509 Code signing certificate for KIV")},
      {34, py::Positional("get_system_cabundle_path", GetSystemCabundlePath,
                          "get_system_cabundle_path() -> str\r\n"
                          "Returns the path to CA certificates pem file.\r\n"
                          "By default, use <pelk>/lib/site-packages/certifi/cacert.pem if it exists.\r\n"
                          "Else, on windows,  extract system ROOT+CA certificates and stores them\r\n"
                          "  in file <localuserappdata>/.certifi/system-cacert.pem as Pem encoded data.\r\n"
                          "On Linux, returns /etc/ssl/certs/ca-certificates.crt or /etc/pki/tls/certs/ca-bundle.crt\r\n"
                          "\r\n"
                          "Returns:\r\n"
                          "  str: full path to the Pem file")},
  };
  return table;
}

}  // namespace rz::module
