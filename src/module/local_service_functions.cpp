// The agent local-service functions of the main module; both wait on the service without the
// interpreter lock.
#include "host/args.h"
#include "host/gil.h"
#include "host/py_convert.h"
#include "host/signature.h"
#include "module/families.h"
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

PyObject* PelkLocalLoginFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"user", "password", "timeoutms", nullptr};
    const char *user = nullptr, *password = nullptr;
    int timeoutMs = -1;
    ParseArgs(args, kwargs, LoginSignature::Format(), keywords, &user, &password, &timeoutMs);
    std::string userText = user;
    SecretText passwordText = py::SecretArg(password);
    std::vector<std::string> groups;
    SecretText token = py::WithoutInterpreterLock(
        [&] { return server::LocalServiceLogin(userText, passwordText, timeoutMs, &groups); });
    py::PyRef result = py::PyRef::Steal(py::Checked(PyDict_New()));
    for (auto [key, value] : {std::pair{"token", py::StrFromUtf8(token.str())}, std::pair{"groups", py::StringsToPyList(groups)}})
      if (PyDict_SetItemString(result.get(), key, value.get()) < 0) throw py::EPythonErrorAlreadySet();
    return result.release();
  });
}

PyObject* PelkLocalJsonGetFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"action", "authtoken", "user", "password", "timeoutms", "data", nullptr};
    const char *action = nullptr, *authToken = nullptr, *user = nullptr, *password = nullptr, *data = nullptr;
    int timeoutMs = -1;
    ParseArgs(args, kwargs, JsonGetSignature::Format(), keywords, &action, &authToken, &user, &password, &timeoutMs,
              &data);
    std::string actionText = action, userText = py::TextArg(user), body = py::TextArg(data);
    SecretText given = py::SecretArg(authToken), passwordText = py::SecretArg(password);
    http::HttpResponse response;
    py::WithoutInterpreterLock([&] {
      SecretText token;
      if (!given.empty())
        token = given;
      else if (!userText.empty())
        token = server::LocalServiceLogin(userText, passwordText, -1, nullptr);
      else
        token = server::GetLocalServiceToken();
      server::PELKLocalGet(response, actionText, token.str(), userText, passwordText, timeoutMs, body);
    });
    if (response.IsJson()) {
      JsonDoc document;
      if (JsonDoc::TryParse(response.content, document)) return py::DocVariantToPyObject(&document, true).release();
    }
    return StrResult(response.content);
  });
}

}  // namespace

FunctionFamily LocalServiceFunctions() {
  static const MainFunction table[] = {
      {52, py::WithKeywords("pelk_local_login", PelkLocalLoginFunction, LoginSignature::Doc())},
      {53, py::WithKeywords("pelk_local_json_get", PelkLocalJsonGetFunction, JsonGetSignature::Doc())},
  };
  return table;
}

}  // namespace rz::module
