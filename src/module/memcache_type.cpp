// PelkMemcacheClient: one cache-service client and its connection per Python object. Every method
// keeps the interpreter lock for its whole run, which serialises an object between threads.
#include "module/memcache_type.h"

#include "host/args.h"
#include "host/errors.h"
#include "host/module_builder.h"
#include "host/signature.h"
#include "host/type_builder.h"
#include "server/memcache_client.h"

namespace rz::module {
namespace {

using Instance = py::NativeInstance<server::PelkMemcacheClient>;

// The type's doc string opens with its constructor's signature line, on a line of its own.
using InitSignature =
    py::Signature<"|spi", "TPyPelkMemCacheClient.__init__(port='11212', use_tls: bool=False, timeout: int=10000)",
                  "  Provide a client interface to a pelkmemcache http server", "\n">;
// The parser texts name the client's operations, as callers' error handling has always seen them;
// the doc strings name the Python methods.
using GetSignature = py::NamedSignature<"s|s", "PelkMemCacheClient.get_value(key: str, default: str = '') -> str",
                                        "get(key: str, default='') -> str : Get value of a key">;
using SetSignature = py::NamedSignature<"sz*|i", "PelkMemCacheClient.set_value(key: str, value: str, ttl: int) -> bool",
                                        "set(key: str, value: str) -> bool : Set value of a key">;
using DeleteSignature = py::NamedSignature<"s", "PelkMemCacheClient.delete_key(key: str) -> bool",
                                           "delete(key: str) -> bool : Delete a key and its value">;
using ExistsSignature = py::NamedSignature<"s", "PelkMemCacheClient.has_key(key: str) -> bool",
                                           "exists(key: str) -> bool : Check if a key exists">;

// Checked turns a failed PyBytes_FromStringAndSize into an exception inside Guarded. The bytes are
// copied from data, so the view may point into a temporary.
PyObject* Bytes(std::string_view data) {
  return py::Checked(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

// Py_True and Py_False are shared objects, so a new reference is taken for the caller to own.
PyObject* Bool(bool value) { return py::NewRef(value ? Py_True : Py_False); }

// The defaults are port "11212", no TLS and a 10000 timeout. Calling __init__ again replaces the
// object's client with a new one.
int Init(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* done = py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"port", "use_tls", "timeout", nullptr};
    const char* port = "11212";
    int useTls = 0, timeout = 10000;
    py::ParseArgs(args, kwargs, InitSignature::Format(), keywords, &port, &useTls, &timeout);
    Instance::From(self)->native = std::make_shared<server::PelkMemcacheClient>(port, useTls != 0, timeout, false);
    // Py_None only marks success to Guarded and is not handed to Python; a null result from
    // Guarded, after an exception, becomes -1.
    return Py_None;
  });
  return done ? 0 : -1;
}

// Serves both repr and str, with the same fixed text.
PyObject* Repr(PyObject*) {
  return py::Guarded([] { return py::StrFromUtf8("PelkMemCacheClient").release(); });
}

PyObject* Get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"key", "default", nullptr};
    const char *key = nullptr, *defaultValue = nullptr;
    py::ParseArgs(args, kwargs, GetSignature::Format(), keywords, &key, &defaultValue);
    server::PelkMemcacheClient& client = Instance::Of(self);
    // With a default given, one GetValue call answers. Without one, HasKey is asked first so that
    // a missing key gives None. This takes two calls to the service, and the key can change
    // between them.
    if (defaultValue) return Bytes(client.GetValue(key, defaultValue));
    if (!client.HasKey(key)) return py::NewRef(Py_None);
    return Bytes(client.GetValue(key, {}));
  });
}

PyObject* Set(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"key", "value", "ttl", nullptr};
    const char* key = nullptr;
    py::BufferArg value;
    int ttl = -1;
    // "z*" takes a buffer or None into value; ttl stays -1 unless given.
    py::ParseArgs(args, kwargs, SetSignature::Format(), keywords, &key, value.Out(), &ttl);
    server::PelkMemcacheClient& client = Instance::Of(self);
    if (!value.Given()) {  // None deletes the key, and counts as done whatever the service said
      client.DeleteKey(key);
      return Bool(true);
    }
    std::string_view bytes = value.View();
    // An empty buffer may have a null data pointer; it is replaced by a non-null empty view before
    // SetValue.
    if (!bytes.data()) bytes = std::string_view("", 0);
    return Bool(client.SetValue(key, bytes, ttl));
  });
}

PyObject* Delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"key", nullptr};
    const char* key = nullptr;
    py::ParseArgs(args, kwargs, DeleteSignature::Format(), keywords, &key);
    // The bool is the client's own answer, unlike the None case of set, which always answers True.
    return Bool(Instance::Of(self).DeleteKey(key));
  });
}

PyObject* Exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"key", nullptr};
    const char* key = nullptr;
    py::ParseArgs(args, kwargs, ExistsSignature::Format(), keywords, &key);
    return Bool(Instance::Of(self).HasKey(key));
  });
}

PyObject* Count(PyObject* self, PyObject*, PyObject*) {
  // The client's count is returned as a Python int.
  return py::Guarded([&] { return py::Checked(PyLong_FromLongLong(Instance::Of(self).Count())); });
}

PyObject* User(PyObject*, PyObject*, PyObject*) {
  // self is unused: the name comes from server::MemcacheUserName, not from this object's client.
  return py::Guarded([] { return py::StrFromUtf8(server::MemcacheUserName()).release(); });
}

PyObject* GetToken(PyObject* self, void*) {
  // Both properties are read-only getters, as the null setters in the type builder show.
  return py::Guarded([&] { return py::StrFromUtf8(Instance::Of(self).Token()).release(); });
}

PyObject* GetLastError(PyObject* self, void*) {
  return py::Guarded([&] { return py::StrFromUtf8(Instance::Of(self).LastError()).release(); });
}

}  // namespace

// Init is the tp_init slot, so each object's native client is created only when __init__ runs.
// Repr fills both repr and str, and each method and property reaches the client through
// Instance::Of(self).
py::PyRef BuildPelkMemcacheClientType() {
  return py::TypeBuilder::ForNative<server::PelkMemcacheClient>("pelkmemcache.PelkMemcacheClient", InitSignature::Doc())
      .Slot(Py_tp_init, reinterpret_cast<void*>(&Init))
      .Slot(Py_tp_repr, reinterpret_cast<void*>(&Repr))
      .Slot(Py_tp_str, reinterpret_cast<void*>(&Repr))
      .Method(py::WithKeywords("get", Get, GetSignature::Doc()))
      .Method(py::WithKeywords("set", Set, SetSignature::Doc()))
      .Method(py::WithKeywords("delete", Delete, DeleteSignature::Doc()))
      .Method(py::WithKeywords("exists", Exists, ExistsSignature::Doc()))
      .Method(py::WithKeywords("count", Count, "count() -> int : Count of keys stored"))
      .Method(py::WithKeywords("user", User, "user() -> str :"))
      .Property("token", GetToken, nullptr, "token -> bool : current auth token")
      .Property("last_error", GetLastError, nullptr, "last_error -> str : last error message")
      .Build();
}

}  // namespace rz::module
