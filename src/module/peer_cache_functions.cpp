// Python functions of the peer-cache service: create, start, inspect, re-key and free it, and ask
// it for a direct download address.
#include <openssl/crypto.h>

#include "common/json_doc.h"
#include "common/log.h"
#include "common/settings.h"
#include "peercache/peer_cache_process.h"
#include "host/args.h"
#include "host/errors.h"
#include "host/gil.h"
#include "host/json_to_py.h"
#include "host/module_builder.h"
#include "module/families.h"
#include "module/peer_cache_args.h"

namespace rz::module {
namespace {

constexpr const char* kInitFormat = "ss|ss:peercache_init(host_uuid, inifilename, secret, interface_name: str)->bool";
constexpr const char* kSetSecretFormat = "s:peercache_set_secret(secret: str)";
constexpr const char* kLocalArgsFormat =
    "ss|Ozzpzz:localpeercache_args(url:str, hash:str, ca_certificate_file, certificate_file, private_key_file, "
    "ignore_certificate_errors: bool=True, http_proxy:str=None, bearer_token:str=None)->Dict\r\n"
    "Get Local URL and bearer token to trigger download of file pointed by url\r\n"
    "And set downloader ca and ssl auth for peercache download.\r\n"
    "Returns\r\n"
    "   {'direct_uri': 'http://127.0.0.1:8099/https/srvpelk.example.lan:443/pelk/tis-firefox_115.0-1_all.pelk', "
    "'direct_bearer': 'Authorization: Bearer 6c2f...'}";

constexpr const char* kNotInitialized = "Peercache not initialized";

PelkMGetProcessPtr RequireProcess() {
  PelkMGetProcessPtr process = PeerCacheProcess();
  if (!process) throw EPelkException(kNotInitialized);
  return process;
}

std::string Utf8Of(PyObject* object) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (!text) throw py::EPythonErrorAlreadySet();
  return std::string(text, static_cast<size_t>(size));
}

int TruthOf(PyObject* object) {
  int truth = PyObject_IsTrue(object);
  if (truth < 0) throw py::EPythonErrorAlreadySet();
  return truth;
}

PyObject* PeercacheInit(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"host_uuid", "inifilename", "secret", "interface_name", nullptr};
    const char* uuid = nullptr;
    const char* iniFileName = nullptr;
    const char* secret = nullptr;
    const char* interfaceName = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, kInitFormat, const_cast<char**>(keywords), &uuid, &iniFileName,
                                     &secret, &interfaceName))
      throw py::EPythonErrorAlreadySet();
    PelkSettings settings;
    settings.LoadFromIni(py::TextArg(iniFileName), "global");
    // An empty text is no secret at all: it would authenticate anybody, so it does not replace one.
    if (secret && *secret) settings.PeerCacheSecret = secret;
    if (interfaceName && *interfaceName) settings.GetPeerCacheSettings().InterfaceName = interfaceName;
    bool result = InitPeerCache(uuid, settings.GetPeerCacheSettings(), settings.PeerCacheSecret, "");
    OPENSSL_cleanse(settings.PeerCacheSecret.data(), settings.PeerCacheSecret.size());
    return py::NewRef(result ? Py_True : Py_False);
  });
}

PyObject* PeercacheStart(PyObject*, PyObject*) {
  return py::Guarded([&]() -> PyObject* {
    PelkMGetProcessPtr process = RequireProcess();
    std::lock_guard<std::mutex> guard(PeerCacheLock());
    return py::NewRef(process->Start() ? Py_True : Py_False);
  });
}

// The settings that differ from the component's own defaults, option sets as lists of names.
JsonDoc ChangedSettings(const PeerCacheSettings& settings) {
  JsonDoc all = settings.ToDoc();
  JsonDoc defaults = PeerCacheSettings().ToDoc();
  JsonDoc changed = JsonDoc::NewObject();
  for (size_t i = 0; i < all.Count(); ++i)
    if (!(all.Value(i) == defaults.Value(i))) changed.AddMember(all.Name(i), all.Value(i));
  return changed;
}

PyObject* PeercacheStatus(PyObject*, PyObject*) {
  return py::Guarded([&]() -> PyObject* {
    PelkMGetProcessPtr process = PeerCacheProcess();
    if (!process) return py::NewRef(Py_None);
    std::lock_guard<std::mutex> guard(PeerCacheLock());
    JsonDoc status = JsonDoc::NewObject();
    status.AddMember("running", Variant::Boolean(process->Running()));
    status.AddMember("settings", Variant::Document(ChangedSettings(process->Settings())));
    status.AddMember("interface", Variant::Text(process->InterfaceText()));
    return py::JsonTextToPyObject(status.ToJson()).release();
  });
}

PyObject* PeercacheSetSecret(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"secret", nullptr};
    const char* secret = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, kSetSecretFormat, const_cast<char**>(keywords), &secret))
      throw py::EPythonErrorAlreadySet();
    if (!*secret) throw EPelkException("secret can not be empty");
    PelkMGetProcessPtr process = RequireProcess();
    if (process->Running()) {
      // Copies first: the current process (and its settings) is freed by the restart.
      PeerCacheSettings settings = process->Settings();
      bool result = InitAndStartPeerCache(settings.Uuid, settings, "", secret);
      return py::NewRef(result ? Py_True : Py_False);
    }
    std::lock_guard<std::mutex> guard(PeerCacheLock());
    process->SetSecretHexa(secret);
    return py::NewRef(Py_None);
  });
}

PyObject* PeercacheFree(PyObject*, PyObject*) {
  return py::Guarded([&]() -> PyObject* { return py::NewRef(FreePeerCache() ? Py_True : Py_False); });
}

PyObject* LocalPeercacheArgs(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"url", "hash", "ca_certificate_file", "certificate_file", "private_key_file",
                                     "ignore_certificate_errors", "http_proxy", "bearer_token", nullptr};
    const char* url = nullptr;
    const char* hash = nullptr;
    PyObject* caFile = nullptr;
    const char* certificateFile = nullptr;
    const char* keyFile = nullptr;
    int ignoreErrors = 1;
    const char* proxy = nullptr;
    const char* bearer = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, kLocalArgsFormat, const_cast<char**>(keywords), &url, &hash,
                                     &caFile, &certificateFile, &keyFile, &ignoreErrors, &proxy, &bearer))
      throw py::EPythonErrorAlreadySet();
    LocalPeerRequestOptions request;
    SetCertificateCheck(request, caFile, ignoreErrors != 0, ignoreErrors != 0);
    request.certificateFile = py::TextArg(certificateFile);
    request.privateKeyFile = py::TextArg(keyFile);
    request.httpProxy = py::TextArg(proxy);
    request.bearerToken = py::TextArg(bearer);
    PelkMGetProcessPtr process = PeerCacheProcess();
    std::optional<DirectLink> link;
    if (process) {
      std::lock_guard<std::mutex> guard(PeerCacheLock());
      link = process->LocalPeerRequest(url, hash, request);
    }
    if (!link) return py::NewRef(Py_None);
    JsonDoc result = JsonDoc::NewObject();
    result.AddMember("direct_uri", Variant::Text(link->uri));
    result.AddMember("direct_bearer", Variant::Text(link->bearer));
    return py::JsonTextToPyObject(result.ToJson()).release();
  });
}

}  // namespace

void SetCertificateCheck(LocalPeerRequestOptions& request, PyObject* value, bool ignoreWhenAbsent,
                         bool ignoreForOther) {
  request.caFile.clear();
  if (!value || value == Py_None) {
    request.ignoreCertificateErrors = ignoreWhenAbsent;
  } else if (PyBool_Check(value)) {
    request.ignoreCertificateErrors = value != Py_True;
  } else if (PyUnicode_Check(value) && (Utf8Of(value) == "0" || Utf8Of(value) == "1")) {
    request.ignoreCertificateErrors = Utf8Of(value) == "0";
  } else {
    request.ignoreCertificateErrors = ignoreForOther;
    if (TruthOf(value)) {
      if (!PyUnicode_Check(value)) throw py::EPyException("ca_certificate_file must be a str");
      request.caFile = Utf8Of(value);
    }
  }
}

bool TryLocalPeerCache(PelkMGetProcess& process, const std::string& url, std::string& destination,
                       const PelkWgetOptions& options, PyObject* verifyCert, const std::string& keyPassword) {
  try {
    LocalPeerRequestOptions request;
    bool otherIgnore = verifyCert && verifyCert != Py_None && !PyBool_Check(verifyCert) && !TruthOf(verifyCert);
    SetCertificateCheck(request, verifyCert, true, otherIgnore);
    request.certificateFile = options.clientCertificatePath;
    request.privateKeyFile = options.clientPrivateKeyPath;
    request.keyPassword = keyPassword;
    request.httpProxy = options.httpProxy;
    request.bearerToken = options.bearerToken;
    std::optional<DirectLink> link = process.LocalPeerRequest(url, options.hashHex, request);
    OPENSSL_cleanse(request.keyPassword.data(), request.keyPassword.size());
    if (!link) return false;
    PelkWgetOptions local;
    local.hashHex = options.hashHex;
    local.connectTimeOutMS = options.connectTimeOutMS;
    local.onPrintProgress = options.onPrintProgress;
    local.bearerToken = link->bearer.substr(std::string_view("Authorization: Bearer ").size());
    std::string target = destination;
    bool ok;
    {
      py::GilRelease release;
      ok = PelkWget(link->uri, target, local);
    }
    if (ok) destination = target;
    return ok;
  } catch (const std::exception& error) {
    if (PyErr_Occurred()) PyErr_Clear();
    Log(LogLevel::Warning, "Unable to get local peer file " + url + ": " + error.what());
    return false;
  }
}

py::PyRef PeerCacheStats(const PelkMGetProcess& process, WgetSteps steps, const std::string& url, int64_t size,
                         int64_t totalTime) {
  JsonDoc names = JsonDoc::NewArray();
  for (const std::string& name : WgetStepNames(steps)) names.Add(Variant::Text(name));
  JsonDoc stats = JsonDoc::NewObject();
  stats.AddMember("interface", Variant::Text(process.InterfaceText()));
  stats.AddMember("steps", Variant::Document(std::move(names)));
  stats.AddMember("source", Variant::Text(WgetSourceType(steps)));
  stats.AddMember("url", Variant::Text(url));
  stats.AddMember("size", Variant::Int64(size));
  stats.AddMember("total_time", Variant::Int64(totalTime));
  return py::JsonTextToPyObject(stats.ToJson());
}

FunctionFamily PeerCacheFunctions() {
  static const MainFunction table[] = {
      {59, py::WithKeywords("localpeercache_args", LocalPeercacheArgs, DocFromFormat(kLocalArgsFormat))},
      {61, py::WithKeywords("peercache_init", PeercacheInit, DocFromFormat(kInitFormat))},
      {62, py::Positional("peercache_status", PeercacheStatus, "peercache_status() -> dict")},
      {63, py::Positional("peercache_start", PeercacheStart, "peercache_start() -> bool")},
      {64, py::WithKeywords("peercache_set_secret", PeercacheSetSecret, DocFromFormat(kSetSecretFormat))},
      {65, py::Positional("peercache_free", PeercacheFree, "peercache_free()")},
  };
  return table;
}

}  // namespace rz::module
