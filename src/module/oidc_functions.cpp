// The OpenID Connect functions of the main module: the redirect listener alone, and JWT claims.
#include "host/args.h"
#include "host/py_convert.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "server/oidc_client.h"

namespace rz::module {
namespace {

using py::ParseArgs;

using ListenSignature =
    py::Signature<"|ii", "listen_oidc_code_state(port:int=8095, timeout: int=60)->Dict[str,str]",
                  "Starts a http server on loopback to listen for OpenID connect code and state id">;
using JwtSignature = py::Signature<"z", "jwt_unsafe_parse(token: str)->Dict",
                                   "Parse a jwt token without checking signature. Returns content as a dict">;

// Keeps the interpreter lock while it waits, as the client's methods do.
PyObject* ListenOidcCodeStateFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"port", "timeout", nullptr};
    int port = 8095, timeout = 60;
    ParseArgs(args, kwargs, ListenSignature::Format(), keywords, &port, &timeout);
    server::OpenIdConnectClient client;
    // A client that sent no request expects no state: a redirect without one is accepted.
    client.Set(server::OidcSetting::RedirectUri, "127.0.0.1:" + std::to_string(port));
    client.SetCallbackTimeout(timeout);
    std::optional<std::string> code = client.ListenOAuth2CodeState();
    return code ? StrResult(*code) : NoneResult();
  });
}

PyObject* JwtUnsafeParseFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"token", nullptr};
    const char* token = nullptr;
    ParseArgs(args, kwargs, JwtSignature::Format(), keywords, &token);
    std::optional<JsonDoc> claims = server::JwtUnsafeParse(py::TextArg(token));
    if (!claims) throw EPelkException("Invalid JWT");
    return py::DocVariantToPyObject(&*claims, true).release();
  });
}

}  // namespace

const py::MethodEntry kListenOidcCodeStateEntry =
    py::WithKeywords("listen_oidc_code_state", ListenOidcCodeStateFunction, ListenSignature::Doc());
const py::MethodEntry kJwtUnsafeParseEntry =
    py::WithKeywords("jwt_unsafe_parse", JwtUnsafeParseFunction, JwtSignature::Doc());

}  // namespace rz::module
