// Python functions of the peer-cache service: create, start, inspect, re-key and free it, and ask
// it for a direct download address.

#include "common/log/log.h"
#include "common/settings/settings.h"
#include "common/values/json_doc.h"
#include "host/args.h"
#include "host/errors.h"
#include "host/json_to_py.h"
#include "host/module_builder.h"
#include "host/signature.h"
#include "http/http_url.h"
#include "module/main_functions.h"
#include "module/peer_cache_args.h"
#include "module/results.h"
#include "peercache/peer_cache_process.h"

namespace rz::module {
namespace {

using InitSignature = py::Signature<"ss|ss", "peercache_init(host_uuid, inifilename, secret, interface_name: str)->bool">;
using SetSecretSignature = py::Signature<"s", "peercache_set_secret(secret: str)">;
using LocalArgsSignature = py::Signature<
    "ss|Ozzpzz",
    "localpeercache_args(url:str, hash:str, ca_certificate_file, certificate_file, private_key_file, "
    "ignore_certificate_errors: bool=True, http_proxy:str=None, bearer_token:str=None)->Dict\r\n"
    "Get Local URL and bearer token to trigger download of file pointed by url\r\n"
    "And set downloader ca and ssl auth for peercache download.\r\n"
    "Returns\r\n"
    "   {'direct_uri': 'http://127.0.0.1:8099/https/srvpelk.example.lan:443/pelk/tis-firefox_115.0-1_all.pelk', "
    "'direct_bearer': 'Authorization: Bearer 6c2f...'}">;

constexpr const char* kNotInitialized = "Peercache not initialized";

// Used by functions that need a live process. When none exists they raise "Peercache not
// initialized" instead of returning None as peercache_status does.
peercache::PelkMGetProcessPtr RequireProcess() {
  peercache::PelkMGetProcessPtr process = peercache::PeerCacheProcess();
  if (!process) throw EPelkException(kNotInitialized);
  return process;
}

// PyObject_IsTrue returns -1 when __bool__ or __len__ raises. That is turned into a C++ exception
// here, with the Python error left pending.
int TruthOf(PyObject* object) {
  int truth = PyObject_IsTrue(object);
  if (truth < 0) throw py::EPythonErrorAlreadySet();
  return truth;
}

// host_uuid and inifilename are required. Settings come from the ini file's "global" section. A
// non-empty secret or interface_name argument then overrides what the file gave. The fourth
// argument to InitPeerCache is always an empty SecretText here.
PyObject* PeercacheInit(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"host_uuid", "inifilename", "secret", "interface_name", nullptr};
    const char* uuid = nullptr;
    const char* iniFileName = nullptr;
    const char* secret = nullptr;
    const char* interfaceName = nullptr;
    py::ParseArgs(args, kwargs, InitSignature::Format(), keywords, &uuid, &iniFileName, &secret, &interfaceName);
    PelkSettings settings;
    settings.LoadFromIni(py::TextArg(iniFileName), "global");
    // An empty text is no secret at all: it would authenticate anybody, so it does not replace one.
    if (secret && *secret) settings.PeerCacheSecret = py::SecretArg(secret);
    // An empty interface name keeps the one read from the ini file.
    if (interfaceName && *interfaceName) settings.GetPeerCacheSettings().InterfaceName = interfaceName;
    bool result =
        peercache::InitPeerCache(uuid, settings.GetPeerCacheSettings(), settings.PeerCacheSecret, SecretText());
    return BoolResult(result);
  });
}

// Raises when peercache_init has not made a process. Start runs while PeerCacheLock is held.
PyObject* PeercacheStart(PyObject*, PyObject*) {
  return py::Guarded([&] {
    peercache::PelkMGetProcessPtr process = RequireProcess();
    std::lock_guard<ForkSafeMutex> guard(peercache::PeerCacheLock());
    return BoolResult(process->Start());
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

// With no process, the result is None rather than an error. The dict holds running, the settings
// that differ from their defaults, and the interface text. It is built as JSON and parsed into
// Python objects.
PyObject* PeercacheStatus(PyObject*, PyObject*) {
  return py::Guarded([&] {
    peercache::PelkMGetProcessPtr process = peercache::PeerCacheProcess();
    if (!process) return NoneResult();
    std::lock_guard<ForkSafeMutex> guard(peercache::PeerCacheLock());
    JsonDoc status = JsonDoc::NewObject();
    status.AddMember("running", Variant::Boolean(process->Running()));
    status.AddMember("settings", Variant::Document(ChangedSettings(process->Settings())));
    status.AddMember("interface", Variant::Text(process->InterfaceText()));
    return py::JsonTextToPyObject(status.ToJson()).release();
  });
}

// An empty secret is refused before the process is even looked up. A running process is restarted
// with the new secret and the result is a bool. A stopped one only has its secret replaced under
// the lock, and the result is None.
PyObject* PeercacheSetSecret(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"secret", nullptr};
    const char* secret = nullptr;
    py::ParseArgs(args, kwargs, SetSecretSignature::Format(), keywords, &secret);
    SecretText secretText = py::SecretArg(secret);
    if (secretText.empty()) throw EPelkException("secret can not be empty");
    peercache::PelkMGetProcessPtr process = RequireProcess();
    // Running() is read before PeerCacheLock is taken; the restart path never takes the lock in
    // this function.
    if (process->Running()) {
      // Copies first: the current process (and its settings) is freed by the restart.
      PeerCacheSettings settings = process->Settings();
      bool result = peercache::InitAndStartPeerCache(settings.Uuid, settings, SecretText(), secretText);
      return BoolResult(result);
    }
    std::lock_guard<ForkSafeMutex> guard(peercache::PeerCacheLock());
    process->SetSecretHexa(secretText);
    return NoneResult();
  });
}

PyObject* PeercacheFree(PyObject*, PyObject*) {
  return py::Guarded([&] { return BoolResult(peercache::FreePeerCache()); });
}

// ignore_certificate_errors defaults to true and is used both for an absent CA argument and for
// other values. For example, ca_certificate_file="/etc/ca.pem" with the default keeps ignoring
// errors but records the CA file, while ca_certificate_file=True turns checking on. With no
// process, or no link, the result is None.
PyObject* LocalPeercacheArgs(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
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
    py::ParseArgs(args, kwargs, LocalArgsSignature::Format(), keywords, &url, &hash, &caFile, &certificateFile, &keyFile,
                  &ignoreErrors, &proxy, &bearer);
    peercache::LocalPeerRequestOptions request;
    SetCertificateCheck(request, caFile, ignoreErrors != 0, ignoreErrors != 0);
    request.certificateFile = py::TextArg(certificateFile);
    request.privateKeyFile = py::TextArg(keyFile);
    request.httpProxy = py::TextArg(proxy);
    request.bearerToken = py::TextArg(bearer);
    peercache::PelkMGetProcessPtr process = peercache::PeerCacheProcess();
    std::optional<peercache::DirectLink> link;
    if (process) {
      std::lock_guard<ForkSafeMutex> guard(peercache::PeerCacheLock());
      // LocalPeerRequest runs under PeerCacheLock, so it never overlaps start, status or a secret
      // change made through this module.
      link = process->LocalPeerRequest(url, hash, request);
    }
    if (!link) return NoneResult();
    JsonDoc result = JsonDoc::NewObject();
    result.AddMember("direct_uri", Variant::Text(link->uri));
    result.AddMember("direct_bearer", Variant::Text(link->bearer));
    return py::JsonTextToPyObject(result.ToJson()).release();
  });
}

}  // namespace

// caFile is cleared first, so a CA file is set only by the last branch. A bool decides alone: True
// checks and False ignores. Only a str can equal "0" or "1", because other objects compare as
// empty text.
void SetCertificateCheck(peercache::LocalPeerRequestOptions& request, PyObject* value, bool ignoreWhenAbsent,
                         bool ignoreForOther) {
  request.caFile.clear();
  if (!value || value == Py_None) {
    request.ignoreCertificateErrors = ignoreWhenAbsent;
    return;
  }
  if (PyBool_Check(value)) {
    request.ignoreCertificateErrors = value != Py_True;
    return;
  }
  std::string text = PyUnicode_Check(value) ? py::StrArg(value, "ca_certificate_file") : std::string();
  if (text == "0" || text == "1") {
    request.ignoreCertificateErrors = text == "0";
  } else {
    // Here the value is neither None, a bool, "0" nor "1". A falsy value such as "" only sets the
    // ignore flag, while a truthy one also becomes the CA file path.
    request.ignoreCertificateErrors = ignoreForOther;
    if (TruthOf(value)) request.caFile = py::PathStrArg(value, "ca_certificate_file");
  }
}

// otherIgnore is true only for a falsy object that is not None and not a bool. For example,
// verify_cert="" ignores errors. verify_cert="/ca.pem" checks against that file. An absent
// verify_cert ignores errors.
std::optional<peercache::LocalPeerRequestOptions> LocalPeerRequestFor(const std::string& url, PyObject* verifyCert,
                                                                   const download::PelkWgetOptions& options,
                                                                   const SecretText& keyPassword) {
  try {
    peercache::LocalPeerRequestOptions request;
    // TruthOf can throw here, for example when the object's __bool__ raises. The catch below turns
    // that into a logged warning.
    bool otherIgnore = verifyCert && verifyCert != Py_None && !PyBool_Check(verifyCert) && !TruthOf(verifyCert);
    SetCertificateCheck(request, verifyCert, true, otherIgnore);
    request.certificateFile = options.clientCertificatePath;
    request.privateKeyFile = options.clientPrivateKeyPath;
    request.keyPassword = keyPassword;
    request.httpProxy = options.httpProxy;
    request.bearerToken = options.bearerToken;
    return request;
  } catch (const std::exception& error) {
    // The pending Python error is cleared so that it does not leak into the caller's later Python
    // calls, since this path returns normally.
    if (PyErr_Occurred()) py::ClearPendingError();
    // The URL is logged through RedactUrl rather than as given.
    Log(LogLevel::Warning, "Unable to get local peer file " + http::RedactUrl(url) + ": " + error.what());
    return std::nullopt;
  }
}

// steps is reported twice: as the list of step names and as the single source type that
// WgetSourceType derives from it. The dict is built as JSON text and parsed into a new Python
// object.
py::PyRef PeerCacheStats(const peercache::PelkMGetProcess& process, peercache::WgetSteps steps, const std::string& url,
                         int64_t size, int64_t totalTime) {
  JsonDoc names = JsonDoc::NewArray();
  for (const std::string& name : peercache::WgetStepNames(steps)) names.Add(Variant::Text(name));
  JsonDoc stats = JsonDoc::NewObject();
  stats.AddMember("interface", Variant::Text(process.InterfaceText()));
  stats.AddMember("steps", Variant::Document(std::move(names)));
  stats.AddMember("source", Variant::Text(peercache::WgetSourceType(steps)));
  stats.AddMember("url", Variant::Text(url));
  stats.AddMember("size", Variant::Int64(size));
  stats.AddMember("total_time", Variant::Int64(totalTime));
  return py::JsonTextToPyObject(stats.ToJson());
}

const py::MethodEntry kLocalpeercacheArgsEntry =
    py::WithKeywords("localpeercache_args", LocalPeercacheArgs, LocalArgsSignature::Doc());
const py::MethodEntry kPeercacheInitEntry = py::WithKeywords("peercache_init", PeercacheInit, InitSignature::Doc());
const py::MethodEntry kPeercacheStatusEntry =
    py::Positional("peercache_status", PeercacheStatus, "peercache_status() -> dict");
const py::MethodEntry kPeercacheStartEntry =
    py::Positional("peercache_start", PeercacheStart, "peercache_start() -> bool");
const py::MethodEntry kPeercacheSetSecretEntry =
    py::WithKeywords("peercache_set_secret", PeercacheSetSecret, SetSecretSignature::Doc());
const py::MethodEntry kPeercacheFreeEntry = py::Positional("peercache_free", PeercacheFree, "peercache_free()");

}  // namespace rz::module
