// OpenIdConnectClient: one client per Python object, its settings as attributes whose names are
// matched without case. Every method keeps the interpreter lock for its whole run, the wait for
// the browser's redirect included.
#include "module/oidc_type.h"

#include "host/args.h"
#include "host/errors.h"
#include "host/module_builder.h"
#include "host/py_convert.h"
#include "host/signature.h"
#include "host/type_builder.h"
#include "server/oidc_client.h"

namespace rz::module {
namespace {

using Instance = py::NativeInstance<server::OpenIdConnectClient>;

// The type's doc string opens with its constructor's signature line, on a line of its own.
using InitSignature =
    py::Signature<"", "TPyOpenIdConnectClient.__init__()", "  Provide a client interface for OpenIdConnect", "\n">;
// Each method's parser format and doc string come from its one signature line.
using LoadSignature = py::Signature<"s|s", "load_config(config_filename:str, section:str=\"openid\")->bool">;
using ListenSignature = py::Signature<"", "listen_oauth2_code_state()->str">;
using AccessCodeSignature = py::Signature<"", "get_access_code() -> str">;
using ExchangeSignature = py::Signature<"s", "exchange_code_for_token(code:str) -> dict">;
using UserInfoSignature = py::Signature<"|s", "user_info(access_token: str) -> Dict">;
using IntrospectSignature = py::Signature<"|s", "introspect(access_token: str) -> Dict">;

// The settings `config` shows, in this order.
constexpr server::OidcSetting kConfigKeys[] = {server::OidcSetting::Scope,        server::OidcSetting::Issuer,
                                       server::OidcSetting::ClientId,     server::OidcSetting::ClientSecret,
                                       server::OidcSetting::HttpProxy,    server::OidcSetting::CallbackTimeout,
                                       server::OidcSetting::UseragentMessage};

// Turns the result of py::Guarded into a slot status: a non-null pointer gives 0 and null gives
// -1. This is why Init, SetAttribute and SetConfig return the borrowed Py_None on success; nothing
// takes ownership of it.
int AsStatus(PyObject* done) { return done ? 0 : -1; }

// Returns a new reference. callback_timeout is read through CallbackTimeout() and comes back as a
// Python int. Every other setting is the client's text, returned as a str.
PyObject* SettingToPy(server::OpenIdConnectClient& client, server::OidcSetting setting) {
  if (setting == server::OidcSetting::CallbackTimeout) return py::Checked(PyLong_FromLong(client.CallbackTimeout()));
  return py::StrFromUtf8(client.Get(setting)).release();
}

// The reply as Python; None for an empty or null reply.
PyObject* ReplyToPy(const Variant& reply) {
  // An empty or null reply is never handed to the converter. It becomes a new reference to None.
  if (reply.IsEmptyOrNull()) return py::NewRef(Py_None);
  return py::VariantToPyObject(reply, true).release();
}

// A refused callback_timeout reaches Python as CPython's own parsers report such values.
template <class Work>
auto RefusingBadSettings(Work&& work) -> decltype(work()) {
  // Only EOidcSettingValue is translated here. Any other exception passes through unchanged to the
  // enclosing py::Guarded. The return type follows the wrapped work, so a void Set call and
  // LoadFromFile's bool both pass through.
  try {
    return work();
  } catch (const server::EOidcSettingValue& refused) {
    throw py::EPythonRaise(refused.OutOfRange() ? PyExc_OverflowError : PyExc_ValueError, refused.Message());
  }
}

// Names that are not str never match a setting, so they fall through to the generic attribute
// machinery. A str name is matched only when OidcSettingNamed recognizes it.
std::optional<server::OidcSetting> SettingOfAttribute(PyObject* name) {
  if (!PyUnicode_Check(name)) return std::nullopt;
  return server::OidcSettingNamed(py::Utf8Of(name));
}

// Any positional or keyword argument is refused. Each call installs a fresh client, so calling
// __init__ again on a live object discards every setting made before.
int Init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return AsStatus(py::Guarded([&]() -> PyObject* {
    py::ParseNoArguments(args, kwargs, InitSignature::Format());
    Instance::From(self)->native = std::make_shared<server::OpenIdConnectClient>();
    return Py_None;
  }));
}

// Used for both repr() and str(). It always gives the same fixed text, so no setting (the client
// secret included) shows up in either.
PyObject* Repr(PyObject*) {
  return py::Guarded([] { return py::StrFromUtf8("PelkOpenIdConnectClient").release(); });
}

// The setting lookup runs first, so a setting name hides any ordinary attribute or method of the
// same name. Every other name goes to PyObject_GenericGetAttr.
PyObject* GetAttribute(PyObject* self, PyObject* name) {
  return py::Guarded([&] {
    if (std::optional<server::OidcSetting> setting = SettingOfAttribute(name))
      return SettingToPy(Instance::Of(self), *setting);
    return py::Checked(PyObject_GenericGetAttr(self, name));
  });
}

// A null value means deletion. Deleting a setting name never reaches the client; it goes to the
// generic handler just like a name that is not a setting.
int SetAttribute(PyObject* self, PyObject* name, PyObject* value) {
  return AsStatus(py::Guarded([&]() -> PyObject* {
    std::optional<server::OidcSetting> setting = SettingOfAttribute(name);
    if (!setting || !value) {
      if (PyObject_GenericSetAttr(self, name, value) != 0) throw py::EPythonErrorAlreadySet();
      return Py_None;
    }
    server::OpenIdConnectClient& client = Instance::Of(self);
    // Only an integer-like value for callback_timeout goes through Int32Arg. Any other value, for
    // example client.callback_timeout = "30", is turned into text and passed to Set. A value Set
    // refuses is then raised as ValueError or OverflowError.
    if (*setting == server::OidcSetting::CallbackTimeout && PyIndex_Check(value))
      client.SetCallbackTimeout(py::Int32Arg(value, "callback_timeout"));
    else
      RefusingBadSettings([&] { client.Set(*setting, py::ObjectText(value)); });
    return Py_None;
  }));
}

// Builds a new dict on each read, from kConfigKeys in that order, keyed by OidcSettingName.
// Changing the returned dict therefore leaves the client untouched.
PyObject* GetConfig(PyObject* self, void*) {
  return py::Guarded([&] {
    server::OpenIdConnectClient& client = Instance::Of(self);
    py::PyRef dict = py::PyRef::Steal(py::Checked(PyDict_New()));
    for (server::OidcSetting setting : kConfigKeys) {
      // SettingToPy hands over a new reference and Steal takes it. PyDict_SetItemString adds its
      // own reference, so the PyRef can drop this one when the loop moves on.
      py::PyRef value = py::PyRef::Steal(SettingToPy(client, setting));
      if (PyDict_SetItemString(dict.get(), server::OidcSettingName(setting), value.get()) < 0)
        throw py::EPythonErrorAlreadySet();
    }
    return dict.release();
  });
}

// A null value (del client.config) is turned into an empty Variant. It then fails the check below
// and raises TypeError. Any non-dict or empty dict raises TypeError too, before LoadFromJson can
// change anything.
int SetConfig(PyObject* self, PyObject* value, void*) {
  return AsStatus(py::Guarded([&]() -> PyObject* {
    Variant settings = value ? py::PyObjectToVariant(value) : Variant();
    if (!settings.IsDocument() || !settings.Doc().IsObject() || settings.Doc().Count() == 0)
      throw py::EPythonRaise(PyExc_TypeError, "config must be a non-empty dict");
    RefusingBadSettings([&] { return Instance::Of(self).LoadFromJson(settings.Doc()); });
    return Py_None;
  }));
}

// section defaults to "openid" and config_filename is required. The result is a new reference to
// True or False, taken from LoadFromFile. A setting value that the file supplies and the client
// refuses raises instead of returning False.
PyObject* LoadConfig(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"config_filename", "section", nullptr};
    const char *fileName = nullptr, *section = "openid";
    py::ParseArgs(args, kwargs, LoadSignature::Format(), keywords, &fileName, &section);
    bool loaded = RefusingBadSettings([&] { return Instance::Of(self).LoadFromFile(fileName, section); });
    return py::NewRef(loaded ? Py_True : Py_False);
  });
}

// An absent code becomes None. A present code becomes a new str.
PyObject* CodeToPy(const std::optional<std::string>& code) {
  return code ? py::StrFromUtf8(*code).release() : py::NewRef(Py_None);
}

PyObject* ListenCodeState(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    py::ParseNoArguments(args, kwargs, ListenSignature::Format());
    return CodeToPy(Instance::Of(self).ListenOAuth2CodeState());
  });
}

PyObject* GetAccessCode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    py::ParseNoArguments(args, kwargs, AccessCodeSignature::Format());
    return CodeToPy(Instance::Of(self).GetAccessCode());
  });
}

PyObject* ExchangeCode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"code", nullptr};
    const char* code = nullptr;
    py::ParseArgs(args, kwargs, ExchangeSignature::Format(), keywords, &code);
    // code is required by the "s" format, so it is never null here.
    return ReplyToPy(Instance::Of(self).ExchangeCodeForToken(code));
  });
}

// Shared body of user_info and introspect. Query is a member-function pointer called on this
// object's client. Each instantiation has its own static keyword array. access_token is optional
// ("|s"), so when it is omitted, token stays nullptr when it reaches TextArg.
template <Variant (server::OpenIdConnectClient::*Query)(const std::string&), class Signature>
PyObject* BearerQuery(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"access_token", nullptr};
    const char* token = nullptr;
    py::ParseArgs(args, kwargs, Signature::Format(), keywords, &token);
    return ReplyToPy((Instance::Of(self).*Query)(py::TextArg(token)));
  });
}

PyObject* UserInfo(PyObject* self, PyObject* args, PyObject* kwargs) {
  return BearerQuery<&server::OpenIdConnectClient::UserInfo, UserInfoSignature>(self, args, kwargs);
}

PyObject* Introspect(PyObject* self, PyObject* args, PyObject* kwargs) {
  return BearerQuery<&server::OpenIdConnectClient::Introspect, IntrospectSignature>(self, args, kwargs);
}

}  // namespace

// str and repr share Repr. The getattro and setattro slots send setting names to the client before
// generic handling. The config property reads and writes the settings as a whole, and each method
// accepts keywords.
py::PyRef BuildOpenIdConnectClientType() {
  return py::TypeBuilder::ForNative<server::OpenIdConnectClient>("openidconnect.OpenIdConnectClient",
                                                                 InitSignature::Doc())
      .Slot(Py_tp_init, reinterpret_cast<void*>(&Init))
      .Slot(Py_tp_repr, reinterpret_cast<void*>(&Repr))
      .Slot(Py_tp_str, reinterpret_cast<void*>(&Repr))
      .Slot(Py_tp_getattro, reinterpret_cast<void*>(&GetAttribute))
      .Slot(Py_tp_setattro, reinterpret_cast<void*>(&SetAttribute))
      .Property("config", GetConfig, SetConfig, "config: Dict\nkeys: ")
      .Method(py::WithKeywords("load_config", LoadConfig, LoadSignature::Doc()))
      .Method(py::WithKeywords("listen_oauth2_code_state", ListenCodeState, ListenSignature::Doc()))
      .Method(py::WithKeywords("get_access_code", GetAccessCode, AccessCodeSignature::Doc()))
      .Method(py::WithKeywords("exchange_code_for_token", ExchangeCode, ExchangeSignature::Doc()))
      .Method(py::WithKeywords("user_info", UserInfo, UserInfoSignature::Doc()))
      .Method(py::WithKeywords("introspect", Introspect, IntrospectSignature::Doc()))
      .Build();
}

}  // namespace rz::module
