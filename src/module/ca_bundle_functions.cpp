// Python functions over server certificate chains, the per-server CA bundles and the system's bundle.
#include <string>

#include "http/ca_bundle.h"
#include "host/args.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"

namespace rz::module {
namespace {

using StrippedDownSignature = py::Signature<
    "s|ziz",
    "get_stripped_down_server_ca_bundle_path(url: str, proxy: str=None, max_age_secs:int=3600, "
    "ca_bundle_path:str=None) -> str",
    "Build a temporary CA file for openssl with the trusted issuer of server in Url, \r\n"
    "using intermediate certificates provided by server tls and trusted CACert.pem file\r\n"
    "Cache lifetime is 1 hour.\r\n"
    "This is to speed up openssl 3 https connection when verify_cert is True.\r\n"
    "Openssl is very slow to process the whole cacert.pem file.\r\n"
    "\r\n"
    "Returns:\r\n"
    "    str: path to cached ca file containing trusted cert">;
using PeerChainSignature = py::Signature<
    "ss|zp",
    "get_peer_cert_chain_from_server(url: str, server_ssl_dir: str, proxy: str=None, fail_if_exists:bool=false) -> str",
    "\r\n"
    "Returns:\r\n"
    "    str: path to server certificate in server_ssl_dir">;
using ServerCaSignature = py::Signature<"s|z", "get_server_ca(url: str, proxy: str=None) -> str",
                                        "\r\n"
                                        "Returns:\r\n"
                                        "    str: PEM encoded X509 server CA certificate issuer">;
using ClearCacheSignature = py::Signature<"|p", "clear_stripped_down_ca_cache(force: bool=False)->bool">;

// These functions keep the interpreter lock while they connect to the server.

PyObject* GetStrippedDownServerCaBundlePath(PyObject*, PyObject* args, PyObject* kwargs) {
  // Format "s|ziz": url is required, while proxy and ca_bundle_path accept None or may be omitted
  // and then stay null. max_age_secs defaults to 3600 seconds, the one-hour lifetime in the doc
  // string. The proxy's keyword is http_proxy, as the keywords array lists it.
  return py::Guarded([&] {
    static const char* keywords[] = {"url", "http_proxy", "max_age_secs", "ca_bundle_path", nullptr};
    const char* url = nullptr;
    const char* proxy = nullptr;
    int maxAge = 3600;
    const char* caBundle = nullptr;
    py::ParseArgs(args, kwargs, StrippedDownSignature::Format(), keywords, &url, &proxy, &maxAge, &caBundle);
    // Each C string goes through py::TextArg, including those still null because they were omitted
    // or None; the resulting path comes back as str.
    std::string path =
        http::GetStrippedDownServerCABundlePath(py::TextArg(url), py::TextArg(proxy), maxAge, py::TextArg(caBundle));
    return StrResult(path);
  });
}

// Format "ss|zp": url and server_ssl_dir are required, proxy may be None, and "p" sets
// failIfExists to 0 or 1 from the truth of any Python object.
PyObject* GetPeerCertChainFromServerFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"url", "server_ssl_dir", "http_proxy", "fail_if_exists", nullptr};
    const char* url = nullptr;
    const char* dir = nullptr;
    const char* proxy = nullptr;
    int failIfExists = 0;
    py::ParseArgs(args, kwargs, PeerChainSignature::Format(), keywords, &url, &dir, &proxy, &failIfExists);
    // The http call takes the fail flag before the proxy, which is the reverse of the Python
    // parameter order.
    std::string path = http::GetPeerCertChainFromServerProxy(py::TextArg(url), py::TextArg(dir), failIfExists != 0,
                                                             py::TextArg(proxy));
    return StrResult(path);
  });
}

// Returns the PEM text of the server's issuing CA, or None when GetServerCA yields an empty
// pointer. X509Ptr owns the certificate during the PEM conversion.
PyObject* GetServerCaFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"url", "http_proxy", nullptr};
    const char* url = nullptr;
    const char* proxy = nullptr;
    py::ParseArgs(args, kwargs, ServerCaSignature::Format(), keywords, &url, &proxy);
    http::X509Ptr ca = http::GetServerCA(py::TextArg(url), py::TextArg(proxy));
    return ca ? StrResult(http::CertificateToPem(ca.get(), true)) : NoneResult();
  });
}

// force defaults to False and becomes a bool. The result is whatever
// ClearStrippedDownCABundleCache reports, returned as a Python bool.
PyObject* ClearStrippedDownCaCache(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"force", nullptr};
    int force = 0;
    py::ParseArgs(args, kwargs, ClearCacheSignature::Format(), keywords, &force);
    return BoolResult(http::ClearStrippedDownCABundleCache(force != 0));
  });
}

// Takes no arguments at all. It has the two-parameter form, so its entry is registered with
// py::Positional rather than WithKeywords.
PyObject* GetSystemCabundlePath(PyObject*, PyObject*) {
  return py::Guarded([] { return StrResult(http::GetSystemCABundlePath()); });
}

}  // namespace

// Functions that accept keyword arguments use WithKeywords; only get_system_cabundle_path, which
// has no keyword parameter, is Positional.
const py::MethodEntry kGetPeerCertChainFromServerEntry =
    py::WithKeywords("get_peer_cert_chain_from_server", GetPeerCertChainFromServerFunction, PeerChainSignature::Doc());
const py::MethodEntry kGetStrippedDownServerCaBundlePathEntry = py::WithKeywords(
    "get_stripped_down_server_ca_bundle_path", GetStrippedDownServerCaBundlePath, StrippedDownSignature::Doc());
const py::MethodEntry kGetServerCaEntry =
    py::WithKeywords("get_server_ca", GetServerCaFunction, ServerCaSignature::Doc());
const py::MethodEntry kClearStrippedDownCaCacheEntry =
    py::WithKeywords("clear_stripped_down_ca_cache", ClearStrippedDownCaCache, ClearCacheSignature::Doc());
const py::MethodEntry kGetSystemCabundlePathEntry =
    py::Positional("get_system_cabundle_path", GetSystemCabundlePath,
                   "get_system_cabundle_path() -> str\r\n"
                   "Returns the path to CA certificates pem file.\r\n"
                   "By default, use <pelk>/lib/site-packages/certifi/cacert.pem if it exists.\r\n"
                   "Else, on windows,  extract system ROOT+CA certificates and stores them\r\n"
                   "  in file <localuserappdata>/.certifi/system-cacert.pem as Pem encoded data.\r\n"
                   "On Linux, returns /etc/ssl/certs/ca-certificates.crt or /etc/pki/tls/certs/ca-bundle.crt\r\n"
                   "\r\n"
                   "Returns:\r\n"
                   "  str: full path to the Pem file");

}  // namespace rz::module
