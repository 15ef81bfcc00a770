// The module functions of pyldap.
#include "pyldap/pyldap_functions.h"

#include <sys/stat.h>

#include "host/args.h"
#include "host/errors.h"
#include "host/signature.h"
#include "kerberos/gssapi_library.h"
#include "ldap/ldap_dn.h"
#include "ldap/ldap_error.h"
#include "pyldap/pyldap_cldap_functions.h"

namespace rz::pyldap {
namespace {

// The doc strings spell the signatures otherwise than the names the argument errors quote.
using ParseDnSignature =
    py::NamedSignature<"s", "parse_dn(dn: str)->list[tuple[str,str]]", "parse_dn(dn: str)->list([str,str])">;
using SetGssLibSignature =
    py::NamedSignature<"U", "set_gsslib(gsslib_path: str)",
                       "set_gsslib(gsslib_path: str) -> None\r\nSet GSS Lib api path (not available under windows)">;

PyObject* SetGssLibFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"gsslib_path", nullptr};
    // A str, read by the path reader: a NUL is the ValueError of every path argument, not one of
    // the "Bad arguments" that any other refusal is.
    PyObject* path = nullptr;
    py::ParseArgsOrRaise(PyExc_Exception, "Bad arguments", args, kwargs, SetGssLibSignature::Format(), keywords, &path);
    std::optional<std::string> text = py::Utf8IfStr(path);
    if (!text) {
      PyErr_Clear();
      throw py::EPythonRaise(PyExc_Exception, "Bad arguments");
    }
    const std::string file = py::PathArg(std::move(*text));
    struct stat status {};
    // The library is loaded from this path later: a file (or a link to one), never a directory.
    if (!file.empty() && (stat(file.c_str(), &status) != 0 || S_ISDIR(status.st_mode)))
      throw ldap::ELdap("No lib file found at gsslib_path");
    kerberos::SetGssapiLibraryPath(file);
    Py_RETURN_NONE;
  });
}

PyObject* ParseDnFunction(PyObject*, PyObject* args) {
  return py::Guarded([&] {
    const char* dn = nullptr;
    py::ParseArgs(args, ParseDnSignature::Format(), &dn);
    py::PyRef list = py::PyRef::Steal(py::Checked(PyList_New(0)));
    ldap::NameValueDNs pairs;
    ldap::ParseDN(py::TextArg(dn), pairs, true);
    for (const ldap::NameValueDN& pair : pairs) {
      py::PyRef name = py::StrFromUtf8(pair.name), value = py::StrFromUtf8(ldap::LdapUnescape(pair.value));
      py::PyRef tuple = py::PyRef::Steal(py::Checked(PyTuple_Pack(2, name.get(), value.get())));
      if (PyList_Append(list.get(), tuple.get()) != 0) throw py::EPythonErrorAlreadySet();
    }
    return list.release();
  });
}

}  // namespace

void AddPyLdapFunctions(py::ModuleBuilder& module) {
  AddPyLdapCldapFunctions(module);
  module.AddMethod(py::WithKeywords("set_gsslib", SetGssLibFunction, SetGssLibSignature::Doc()));
  module.AddMethod(py::Positional("parse_dn", ParseDnFunction, ParseDnSignature::Doc()));
}

}  // namespace rz::pyldap
