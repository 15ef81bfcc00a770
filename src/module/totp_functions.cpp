// Time-based one-time password functions of the main module.
#include "common/totp.h"
#include "host/errors.h"
#include "module/families.h"

namespace rz::module {
namespace {

constexpr const char* kCalculateFormat = "s|i:totp_calculate(secret: str, counter: int = -1): int";
constexpr const char* kValidateFormat = "si|ii:totp_validate(secret: str, token: int = -1, window_size=1, timestamp=-1): bool";
constexpr const char* kGenerateFormat = "|i:totp_generate_secret(secret_len: int = 20): str";
constexpr const char* kRegisterFormat =
    "sss:totp_build_register_url(issuer: str, account_name: str, secret:str): str";

PyObject* TotpCalculateFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"secret", "counter", nullptr};
    const char* secret = nullptr;
    int counter = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, kCalculateFormat, const_cast<char**>(keywords), &secret, &counter))
      return nullptr;
    return PyLong_FromLong(TotpCalculate(secret, counter));
  });
}

PyObject* TotpValidateFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"secret", "token", "window_size", "timestamp", nullptr};
    const char* secret = nullptr;
    int token = -1, window = 1, timestamp = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, kValidateFormat, const_cast<char**>(keywords), &secret, &token,
                                     &window, &timestamp))
      return nullptr;
    return PyBool_FromLong(TotpValidate(secret, token, window, timestamp));
  });
}

PyObject* TotpGenerateSecretFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"secret_len", nullptr};
    int length = 20;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, kGenerateFormat, const_cast<char**>(keywords), &length))
      return nullptr;
    return py::StrFromUtf8(TotpGenerateSecret(length)).release();
  });
}

PyObject* TotpBuildRegisterUrlFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"issuer", "account_name", "secret", nullptr};
    const char *issuer = nullptr, *account = nullptr, *secret = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, kRegisterFormat, const_cast<char**>(keywords), &issuer, &account,
                                     &secret))
      return nullptr;
    return py::StrFromUtf8(TotpBuildRegisterUrl(issuer, account, secret)).release();
  });
}

}  // namespace

FunctionFamily TotpFunctions() {
  static const MainFunction table[] = {
      {81, py::WithKeywords("totp_generate_secret", TotpGenerateSecretFunction, DocFromFormat(kGenerateFormat))},
      {82, py::WithKeywords("totp_build_register_url", TotpBuildRegisterUrlFunction, DocFromFormat(kRegisterFormat))},
      {83, py::WithKeywords("totp_calculate", TotpCalculateFunction, DocFromFormat(kCalculateFormat))},
      {84, py::WithKeywords("totp_validate", TotpValidateFunction, DocFromFormat(kValidateFormat))},
  };
  return table;
}

}  // namespace rz::module
