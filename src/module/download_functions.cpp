// Python functions of the download routine: pelkwget and the download audit callback.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/fork_safety.h"
#include "common/secret_text.h"
#include "download/pelk_wget.h"
#include "host/args.h"
#include "host/errors.h"
#include "host/gil.h"
#include "host/module_builder.h"
#include "host/signature.h"
#include "http/http_handlers.h"
#include "module/lock_free_window.h"
#include "module/main_functions.h"
#include "module/peer_cache_args.h"
#include "module/results.h"
#include "peercache/peer_cache_wget.h"

namespace rz::module {
namespace {

using PelkWgetSignature = py::Signature<
    "s|sziiOOpszipOOzp",
    "pelkwget(url:str, target:str=None, http_proxy=None, connect_timeout:int=10, download_timeout:int=None, "
    "verify_cert:str=None, cert:list=None, resume:bool=True, hashhexa:str=None, cache_dir:str=None, "
    "limit_bandwidth:int=None, use_peer_cache:bool=True, progress_callback:[Callable[[received:int, total:int, "
    "speed, url:str],bool]]=None, stats: list=None, bearer_token:str=None, try_local_peercache: bool=False ) -> str">;
using AuditSignature =
    py::Signature<"O",
                  "set_wget_audit_callback(callback: Callable[[source_type, source, url:str, total_downloaded, "
                  "startime, endtime: int], None]) -> None">;

// Progress reaches Python at most this often, and once at the end.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The audit callable and the hook it replaced; read and changed with the interpreter lock held.
struct AuditState {
  py::PyRef callable;
  std::shared_ptr<const http::WgetAuditHook> previous;
  std::shared_ptr<const http::WgetAuditHook> ours;
};

AuditState& Audit() {
  static constinit ForkSafeLazy<AuditState> state;
  return state.Get();
}

void CallAuditCallable(const std::string& sourceType, const std::string& source, const std::string& url, int64_t total,
                       int64_t start, int64_t end, std::shared_ptr<const http::WgetAuditHook>& previous) {
  if (!Py_IsInitialized()) return;
  py::WithInterpreterLock([&] {
    AuditState& state = Audit();
    previous = state.previous;
    if (!state.callable) return;
    py::PyRef callable = state.callable;  // stays alive even if the callback replaces itself
    py::PyRef arguments = py::PyRef::Steal(Py_BuildValue(
        "(s#s#s#LLL)", sourceType.data(), static_cast<Py_ssize_t>(sourceType.size()), source.data(),
        static_cast<Py_ssize_t>(source.size()), url.data(), static_cast<Py_ssize_t>(url.size()),
        static_cast<long long>(total), static_cast<long long>(start), static_cast<long long>(end)));
    py::PyRef result = arguments ? py::PyRef::Steal(PyObject_CallObject(callable.get(), arguments.get())) : py::PyRef();
    // No caller can receive it: the download has ended and the routine goes on.
    if (!result) py::ReportUncaughtError();
  });
}

std::shared_ptr<const http::WgetAuditHook> MakeAuditHook() {
  return std::make_shared<const http::WgetAuditHook>([](const std::string& sourceType, const std::string& source,
                                                  const std::string& url, int64_t total, int64_t start, int64_t end) {
    std::shared_ptr<const http::WgetAuditHook> previous;
    CallAuditCallable(sourceType, source, url, total, start, end, previous);
    if (previous && previous != Audit().ours) (*previous)(sourceType, source, url, total, start, end);
  });
}

PyObject* SetWgetAuditCallback(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"callback", nullptr};
    PyObject* callback = nullptr;
    py::ParseArgs(args, kwargs, AuditSignature::Format(), keywords, &callback);
    AuditState& state = Audit();
    if (callback == Py_None) {
      if (state.callable) {
        state.callable = py::PyRef();
        http::OnWgetAudit().SetShared(state.previous);
        state.previous = nullptr;
      }
    } else if (callback != state.callable.get()) {
      if (!state.ours) state.ours = MakeAuditHook();
      std::shared_ptr<const http::WgetAuditHook> current = http::OnWgetAudit().Get();
      if (current != state.ours) state.previous = current;
      state.callable = py::PyRef::Borrow(callback);
      http::OnWgetAudit().SetShared(state.ours);
    }
    return NoneResult();
  });
}

// "1" (the server's own bundle) unless verify_cert says otherwise: a str is taken as it is,
// any other object by its truth.
std::string CertificateRule(PyObject* verifyCert) {
  if (!verifyCert || verifyCert == Py_None) return "1";
  if (PyUnicode_CheckExact(verifyCert)) return py::PathStrArg(verifyCert, "verify_cert");
  int truth = PyObject_IsTrue(verifyCert);
  if (truth < 0) throw py::EPythonErrorAlreadySet();
  return truth ? "1" : "0";
}

// Calls the Python progress callable from the downloading thread, with the interpreter lock.
// Its result is ignored: a callable stops the download by raising. An exception that is not an
// Exception (SystemExit) is kept to become pelkwget's own once the download has ended.
class ProgressBridge {
 public:
  // Reports to `callable` when it is one.
  explicit ProgressBridge(PyObject* callable)
      : callable_(callable && PyCallable_Check(callable) ? callable : nullptr) {}
  ProgressBridge(const ProgressBridge&) = delete;
  ProgressBridge& operator=(const ProgressBridge&) = delete;

  // Has the download's progress reach the callable, through this bridge, which outlives it.
  void Attach(download::PelkWgetOptions& options) {
    if (!callable_) return;
    options.onPrintProgress = [this](int64_t received, int64_t total, int64_t speed, const std::string& text) {
      Report(received, total, speed, text);
      return false;
    };
  }

  void Report(int64_t received, int64_t total, int64_t speed, const std::string& url) {
    auto now = std::chrono::steady_clock::now();
    if (received != total && now - last_ < kProgressInterval) return;
    last_ = now;
    if (LogFamily::Default().Enabled(LogLevel::Debug))
      Log(LogLevel::Debug, "pelkwget progress " + std::to_string(received) + "/" + std::to_string(total));
    py::WithInterpreterLock([&] {
      py::PyRef callable = py::PyRef::Borrow(callable_);
      py::PyRef arguments = py::PyRef::Steal(Py_BuildValue("(LLLs#)", static_cast<long long>(received),
                                                           static_cast<long long>(total), static_cast<long long>(speed),
                                                           url.data(), static_cast<Py_ssize_t>(url.size())));
      py::PyRef result = arguments ? py::PyRef::Steal(PyObject_CallObject(callable.get(), arguments.get())) : py::PyRef();
      if (!result) {
        std::string message = py::PendingErrorText();
        if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
        else exit_ = py::PyRef::Steal(py::TakePendingException());
        throw py::EPythonError(message);
      }
    });
  }

  // With the interpreter lock: puts back the kept exception and unwinds with it.
  void PassOnExit() {
    if (exit_) {
      py::RestorePendingException(exit_.release());
      throw py::EPythonErrorAlreadySet();
    }
  }

 private:
  PyObject* callable_;  // borrowed: pelkwget's argument outlives the download
  py::PyRef exit_;
  std::chrono::steady_clock::time_point last_{};
};

// pelkwget's arguments as the parser leaves them: texts and objects borrowed from the call's.
struct WgetArguments {
  const char* url = nullptr;
  const char* target = nullptr;
  const char* proxy = nullptr;
  int connectTimeout = -1, downloadTimeout = -1, resume = 1, limitBandwidth = 0, usePeerCache = 1, tryLocal = 0;
  PyObject* verifyCert = nullptr;
  PyObject* cert = nullptr;
  const char* hashHex = nullptr;
  const char* cacheDir = nullptr;
  PyObject* progress = nullptr;
  PyObject* stats = nullptr;
  const char* bearer = nullptr;
};

WgetArguments ParseWgetArguments(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"url",        "target",          "http_proxy",     "connect_timeout",
                                   "download_timeout", "verify_cert", "cert",         "resume",
                                   "hashhexa",   "cache_dir",       "limit_bandwidth", "use_peer_cache",
                                   "progress_callback", "stats",    "bearer_token",   "try_local_peercache", nullptr};
  WgetArguments parsed;
  py::ParseArgs(args, kwargs, PelkWgetSignature::Format(), keywords, &parsed.url, &parsed.target, &parsed.proxy,
                &parsed.connectTimeout, &parsed.downloadTimeout, &parsed.verifyCert, &parsed.cert, &parsed.resume,
                &parsed.hashHex, &parsed.cacheDir, &parsed.limitBandwidth, &parsed.usePeerCache, &parsed.progress,
                &parsed.stats, &parsed.bearer, &parsed.tryLocal);
  return parsed;
}

// The download's options; `keyPassword` receives the client key's password the caller gave.
download::PelkWgetOptions WgetOptionsFor(const WgetArguments& arguments, SecretText& keyPassword) {
  download::PelkWgetOptions options;
  if (arguments.cert && arguments.cert != Py_None) {
    std::vector<std::string> texts = py::StrListArg(arguments.cert, "cert");
    if (texts.size() < 2) throw EPelkException("cert must hold the certificate file and the key file");
    options.clientCertificatePath = py::PathArg(texts[0]);
    options.clientPrivateKeyPath = py::PathArg(texts[1]);
    if (texts.size() > 2) keyPassword = SecretText(std::move(texts[2]));
  }
  options.connectTimeOutMS = arguments.connectTimeout <= 0 ? 60000 : arguments.connectTimeout;
  options.serverCABundle = CertificateRule(arguments.verifyCert);
  options.hashHex = py::TextArg(arguments.hashHex);
  options.httpProxy = py::TextArg(arguments.proxy);
  options.bearerToken = py::TextArg(arguments.bearer);
  options.limitBandwidthMB = arguments.limitBandwidth;
  // A password the caller gave opens the key of this download only, the normal one as the local
  // peer-cache request: it is held by this call's handler, never by the process. Without one,
  // the process's key-password handler is asked.
  if (!keyPassword.empty())
    options.onGetPrivateKeyPassword = [keyPassword](const std::string&) { return keyPassword; };
  else if (auto handler = http::DefaultOnGetPrivateKeyPassword().Get())
    options.onGetPrivateKeyPassword = *handler;
  return options;
}

// Downloads `url` into `destination` (in and out) as the arguments say, through `peerCache` when
// there is one; an exception the progress callable raised that is not an Exception ends it as
// that exception, whether the download failed or not.
peercache::WgetOutcome Download(const WgetArguments& arguments, const peercache::PelkMGetProcessPtr& peerCache,
                                const std::string& url, std::string& destination) {
  SecretText keyPassword;
  download::PelkWgetOptions options = WgetOptionsFor(arguments, keyPassword);
  ProgressBridge bridge(arguments.progress);
  bridge.Attach(options);
  std::optional<peercache::LocalPeerRequestOptions> local;
  if (peerCache && arguments.tryLocal)
    local = LocalPeerRequestFor(url, arguments.verifyCert, options, keyPassword);
  peercache::WgetOutcome outcome = [&] {
    try {
      return peercache::PelkWgetThrough(peerCache, local, url, destination, std::move(options), LockFreeWindow);
    } catch (const std::exception&) {
      bridge.PassOnExit();
      throw;
    }
  }();
  bridge.PassOnExit();
  return outcome;
}

// Appends the download's statistics dict to `stats` when it is a list.
void AppendWgetStats(PyObject* stats, const peercache::PelkMGetProcessPtr& peerCache,
                     const peercache::WgetOutcome& outcome, const std::string& url) {
  if (!stats || !PyList_Check(stats)) return;
  py::PyRef entry =
      peerCache ? PeerCacheStats(*peerCache, outcome.steps, url, outcome.size, outcome.totalSeconds)
                : py::PyRef::Steal(py::Checked(Py_BuildValue(
                      "{s:s,s:s#,s:L,s:L}", "source", "Direct", "url", url.data(), static_cast<Py_ssize_t>(url.size()),
                      "size", static_cast<long long>(outcome.size), "total_time",
                      static_cast<long long>(outcome.totalSeconds))));
  if (PyList_Append(stats, entry.get()) != 0) throw py::EPythonErrorAlreadySet();
}

PyObject* PelkWgetFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    const WgetArguments arguments = ParseWgetArguments(args, kwargs);
    const std::string url = py::TextArg(arguments.url);
    std::string destination = py::TextArg(arguments.target);
    peercache::PelkMGetProcessPtr peerCache =
        arguments.usePeerCache || arguments.tryLocal ? peercache::PeerCacheProcess() : nullptr;
    const peercache::WgetOutcome outcome = Download(arguments, peerCache, url, destination);
    AppendWgetStats(arguments.stats, peerCache, outcome, url);
    return outcome.ok ? StrResult(destination) : NoneResult();
  });
}

}  // namespace

const py::MethodEntry kPelkwgetEntry = py::WithKeywords("pelkwget", PelkWgetFunction, PelkWgetSignature::Doc());
const py::MethodEntry kSetWgetAuditCallbackEntry =
    py::WithKeywords("set_wget_audit_callback", SetWgetAuditCallback, AuditSignature::Doc());

}  // namespace rz::module
