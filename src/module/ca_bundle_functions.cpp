// Python functions over server certificate chains and the per-server CA bundles.
#include <string>

#include "http/ca_bundle.h"
#include "host/args.h"
#include "host/errors.h"
#include "host/module_builder.h"
#include "module/families.h"

namespace rz::module {
namespace {

constexpr const char* kStrippedDownDoc =
    "get_stripped_down_server_ca_bundle_path(url: str, proxy: str=None, max_age_secs:int=3600, "
    "ca_bundle_path:str=None) -> str\r\n"
    "Build a temporary CA file for openssl with the trusted issuer of server in Url, \r\n"
    "using intermediate certificates provided by server tls and trusted CACert.pem file\r\n"
    "Cache lifetime is 1 hour.\r\n"
    "This is to speed up openssl 3 https connection when verify_cert is True.\r\n"
    "Openssl is very slow to process the whole cacert.pem file.\r\n"
    "\r\n"
    "Returns:\r\n"
    "    str: path to cached ca file containing trusted cert";

constexpr const char* kPeerChainDoc =
    "get_peer_cert_chain_from_server(url: str, server_ssl_dir: str, proxy: str=None, fail_if_exists:bool=false) -> str\r\n"
    "\r\n"
    "Returns:\r\n"
    "    str: path to server certificate in server_ssl_dir";

constexpr const char* kServerCaDoc =
    "get_server_ca(url: str, proxy: str=None) -> str\r\n"
    "\r\n"
    "Returns:\r\n"
    "    str: PEM encoded X509 server CA certificate issuer";

constexpr const char* kClearCacheDoc = "clear_stripped_down_ca_cache(force: bool=False)->bool";

PyObject* GetStrippedDownServerCaBundlePath(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"url", "http_proxy", "max_age_secs", "ca_bundle_path", nullptr};
    const char* url = nullptr;
    const char* proxy = nullptr;
    int maxAge = 3600;
    const char* caBundle = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                     "s|ziz:get_stripped_down_server_ca_bundle_path(url: str, proxy: str=None, "
                                     "max_age_secs:int=3600, ca_bundle_path:str=None) -> str",
                                     const_cast<char**>(keywords), &url, &proxy, &maxAge, &caBundle))
      throw py::EPythonErrorAlreadySet();
    std::string path =
        GetStrippedDownServerCABundlePath(py::TextArg(url), py::TextArg(proxy), maxAge, py::TextArg(caBundle));
    return py::StrFromUtf8(path).release();
  });
}

PyObject* GetPeerCertChainFromServerFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"url", "server_ssl_dir", "http_proxy", "fail_if_exists", nullptr};
    const char* url = nullptr;
    const char* dir = nullptr;
    const char* proxy = nullptr;
    int failIfExists = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                     "ss|zp:get_peer_cert_chain_from_server(url: str, server_ssl_dir: str, proxy: "
                                     "str=None, fail_if_exists:bool=false) -> str",
                                     const_cast<char**>(keywords), &url, &dir, &proxy, &failIfExists))
      throw py::EPythonErrorAlreadySet();
    std::string path =
        GetPeerCertChainFromServerProxy(py::TextArg(url), py::TextArg(dir), failIfExists != 0, py::TextArg(proxy));
    return py::StrFromUtf8(path).release();
  });
}

PyObject* GetServerCaFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"url", "http_proxy", nullptr};
    const char* url = nullptr;
    const char* proxy = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|z:get_server_ca(url: str, proxy: str=None) -> str",
                                     const_cast<char**>(keywords), &url, &proxy))
      throw py::EPythonErrorAlreadySet();
    X509Ptr ca = GetServerCA(py::TextArg(url), py::TextArg(proxy));
    if (!ca) return py::NewRef(Py_None);
    return py::StrFromUtf8(CertificateToPem(ca.get(), true)).release();
  });
}

PyObject* ClearStrippedDownCaCache(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"force", nullptr};
    int force = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:clear_stripped_down_ca_cache(force: bool=False)->bool",
                                     const_cast<char**>(keywords), &force))
      throw py::EPythonErrorAlreadySet();
    return PyBool_FromLong(ClearStrippedDownCABundleCache(force != 0));
  });
}

}  // namespace

FunctionFamily CaBundleFunctions() {
  static const MainFunction table[] = {
      {3, py::WithKeywords("get_peer_cert_chain_from_server", GetPeerCertChainFromServerFunction, kPeerChainDoc)},
      {4, py::WithKeywords("get_stripped_down_server_ca_bundle_path", GetStrippedDownServerCaBundlePath,
                           kStrippedDownDoc)},
      {5, py::WithKeywords("get_server_ca", GetServerCaFunction, kServerCaDoc)},
      {6, py::WithKeywords("clear_stripped_down_ca_cache", ClearStrippedDownCaCache, kClearCacheDoc)},
  };
  return table;
}

}  // namespace rz::module
