// Time-based one-time password functions of the main module.
#include "crypto/totp.h"
#include "host/args.h"
#include "host/signature.h"
#include "http/url_encoding.h"
#include "module/main_functions.h"
#include "module/results.h"

namespace rz::module {
namespace {

using py::ParseArgs;

using CalculateSignature = py::Signature<"s|i", "totp_calculate(secret: str, counter: int = -1): int">;
using ValidateSignature =
    py::Signature<"si|ii", "totp_validate(secret: str, token: int = -1, window_size=1, timestamp=-1): bool">;
using GenerateSignature = py::Signature<"|i", "totp_generate_secret(secret_len: int = 20): str">;
using RegisterSignature =
    py::Signature<"sss", "totp_build_register_url(issuer: str, account_name: str, secret:str): str">;

// A request beyond the bounds of the TOTP routines is a bad argument value.
template <class Work>
PyObject* WithinBounds(Work&& work) {
  // Only crypto::ETotpBound is translated, into ValueError with the same message; any other
  // exception passes through unchanged to py::Guarded.
  try {
    return work();
  } catch (const crypto::ETotpBound& failure) {
    throw py::EPythonRaise(PyExc_ValueError, failure.Message());
  }
}

PyObject* TotpCalculateFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    // The keyword names follow the order of the format and of the output pointers passed below,
    // and the list ends with nullptr as the parser requires.
    static const char* keywords[] = {"secret", "counter", nullptr};
    const char* secret = nullptr;
    // counter stays -1 when the caller gives no second argument.
    int counter = -1;
    ParseArgs(args, kwargs, CalculateSignature::Format(), keywords, &secret, &counter);
    return py::Checked(PyLong_FromLong(crypto::TotpCalculate(secret, counter)));
  });
}

PyObject* TotpValidateFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"secret", "token", "window_size", "timestamp", nullptr};
    const char* secret = nullptr;
    // The format makes secret and token required; window and timestamp keep 1 and -1 when they are
    // omitted.
    int token = -1, window = 1, timestamp = -1;
    ParseArgs(args, kwargs, ValidateSignature::Format(), keywords, &secret, &token, &window, &timestamp);
    // A request that the TOTP routines reject as out of bounds reaches Python as ValueError.
    return WithinBounds([&] { return BoolResult(crypto::TotpValidate(secret, token, window, timestamp)); });
  });
}

PyObject* TotpGenerateSecretFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"secret_len", nullptr};
    // 20 is the length used when secret_len is not given; a length outside the routine's bounds
    // becomes ValueError.
    int length = 20;
    ParseArgs(args, kwargs, GenerateSignature::Format(), keywords, &length);
    return WithinBounds([&] { return StrResult(crypto::TotpGenerateSecret(length)); });
  });
}

PyObject* TotpBuildRegisterUrlFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"issuer", "account_name", "secret", nullptr};
    const char *issuer = nullptr, *account = nullptr, *secret = nullptr;
    // All three strings are required by the format, and none has a default.
    ParseArgs(args, kwargs, RegisterSignature::Format(), keywords, &issuer, &account, &secret);
    return StrResult(http::TotpBuildRegisterUrl(issuer, account, secret));
  });
}

}  // namespace

// Each entry registers its function under the Python name, accepting keyword arguments, with the
// signature's text as its doc.
const py::MethodEntry kTotpGenerateSecretEntry =
    py::WithKeywords("totp_generate_secret", TotpGenerateSecretFunction, GenerateSignature::Doc());
const py::MethodEntry kTotpBuildRegisterUrlEntry =
    py::WithKeywords("totp_build_register_url", TotpBuildRegisterUrlFunction, RegisterSignature::Doc());
const py::MethodEntry kTotpCalculateEntry =
    py::WithKeywords("totp_calculate", TotpCalculateFunction, CalculateSignature::Doc());
const py::MethodEntry kTotpValidateEntry =
    py::WithKeywords("totp_validate", TotpValidateFunction, ValidateSignature::Doc());

}  // namespace rz::module
