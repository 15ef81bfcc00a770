// The agent local-service functions of the main module; both wait on the service without the
// interpreter lock.
#include "host/args.h"
#include "host/py_convert.h"
#include "host/signature.h"
#include "module/lock_free_window.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "server/local_service.h"

namespace rz::module {
namespace {

using py::ParseArgs;

using LoginSignature = py::Signature<"s|zi", "pelk_local_login(user, password: str, timeoutms:int =-1 ) -> str">;
// The quotes of this signature line are unbalanced; callers' error texts quote it as it is.
using JsonGetSignature =
    py::Signature<"s|zzziz",
                  "pelk_local_json_get(action:str, authtoken=', user=', password=', timeoutms:int =-1, data:str=None) -> dict">;

// user is required, while password may be None and timeoutms defaults to -1. The service call runs
// through LockFreeWindow, and the result is a dict with "token" and "groups".
PyObject* PelkLocalLoginFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"user", "password", "timeoutms", nullptr};
    const char *user = nullptr, *password = nullptr;
    int timeoutMs = -1;
    ParseArgs(args, kwargs, LoginSignature::Format(), keywords, &user, &password, &timeoutMs);
    std::vector<std::string> groups;
    // The login fills groups through the pointer while it runs.
    SecretText token = server::LocalServiceLogin(user, py::SecretArg(password), timeoutMs, &groups, LockFreeWindow);
    py::PyRef result = py::PyRef::Steal(py::Checked(PyDict_New()));
    // Each value is a fresh PyRef. PyDict_SetItemString adds its own reference, so both are
    // released at the end of the loop without freeing the stored items.
    for (auto [key, value] : {std::pair{"token", py::StrFromUtf8(token.str())}, std::pair{"groups", py::StringsToPyList(groups)}})
      if (PyDict_SetItemString(result.get(), key, value.get()) < 0) throw py::EPythonErrorAlreadySet();
    return result.release();
  });
}

// Only action is required; authtoken, user, password and data accept None and timeoutms defaults
// to -1.
PyObject* PelkLocalJsonGetFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"action", "authtoken", "user", "password", "timeoutms", "data", nullptr};
    const char *action = nullptr, *authToken = nullptr, *user = nullptr, *password = nullptr, *data = nullptr;
    int timeoutMs = -1;
    ParseArgs(args, kwargs, JsonGetSignature::Format(), keywords, &action, &authToken, &user, &password, &timeoutMs,
              &data);
    server::LocalServiceRequest request;
    request.action = action;
    request.token = py::SecretArg(authToken);
    request.user = py::TextArg(user);
    request.password = py::SecretArg(password);
    request.timeoutMs = timeoutMs;
    request.body = py::TextArg(data);
    // The request is sent and awaited through LockFreeWindow; the request fields were built
    // beforehand.
    http::HttpResponse response = server::LocalServiceGet(request, LockFreeWindow);
    // A JSON response that parses becomes a Python object. A non-JSON response, or JSON that fails
    // to parse, falls through and is returned as a str of the raw content.
    if (response.IsJson()) {
      JsonDoc document;
      if (JsonDoc::TryParse(response.content, document)) return py::DocVariantToPyObject(&document, true).release();
    }
    return StrResult(response.content);
  });
}

}  // namespace

const py::MethodEntry kPelkLocalLoginEntry =
    py::WithKeywords("pelk_local_login", PelkLocalLoginFunction, LoginSignature::Doc());
const py::MethodEntry kPelkLocalJsonGetEntry =
    py::WithKeywords("pelk_local_json_get", PelkLocalJsonGetFunction, JsonGetSignature::Doc());

}  // namespace rz::module
