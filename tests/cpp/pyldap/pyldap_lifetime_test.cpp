// Objects that refer into a client (its TLS context, its settings) stay usable after Python drops
// the client: they share its ownership. Run under AddressSanitizer, a reference that did not would
// read freed memory here.
#include <gtest/gtest.h>

#include "host/module_builder.h"
#include "host/python.h"
#include "pyldap/pyldap_client.h"
#include "pyldap/pyldap_connection_types.h"

namespace rz::pyldap {
namespace {

TEST(PyLdapLifetime, TlsContextAndSettingsOutliveTheClient) {
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  static py::ModuleBuilder module("pyldap_lifetime", "");
  if (!module.IsLive()) {
    AddPyLdapConnectionTypes(module);
    AddPyLdapClientType(module);
    module.MakeLive();
  }
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* done = PyRun_String(R"py(
import gc, pyldap_lifetime as L
# Each object alone keeps the client: taken together, one would hide a fault of the other.
client = L.PyLdapClient(L.PyLdapClientSettings(target_host="dc1", password="pw"))
tls = client.tls_context
del client
gc.collect()
tls.cipher_list = "HIGH:" + "x" * 1000
tls.private_password = "key password"
assert tls.cipher_list[:5] == "HIGH:" and "key password" not in repr(tls)
client = L.PyLdapClient(L.PyLdapClientSettings(target_host="dc1", password="pw"))
settings = client.settings()
del client
gc.collect()
settings.username = "someone" * 100
assert (settings.target_host, settings.password) == ("dc1", "pw")
)py",
                                Py_file_input, globals, globals);
  if (!done) PyErr_Print();
  EXPECT_NE(done, nullptr);
  Py_XDECREF(done);
  Py_DECREF(globals);
}

}  // namespace
}  // namespace rz::pyldap
