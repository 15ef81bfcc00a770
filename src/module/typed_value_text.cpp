// Texts of typed values for logs, by the names of the system's types.
#include "module/typed_value_text.h"

#include <exception>

#include "common/exception_message.h"
#include "common/text/string_array.h"
#include "common/values/json_doc.h"
#include "common/values/super_object.h"
#include "crypto/x509_certificate.h"
#include "crypto/x509_store.h"
#include "host/py_convert.h"
#include "host/python_class.h"
#include "http/pelk_session.h"
#include "packages/package.h"

namespace rz::module {
namespace {

// The variable of type T at `value`.
template <class T>
const T& Held(const void* value) {
  return *static_cast<const T*>(value);
}

template <class Reference>
bool HoldsReference(const void* value) {
  return static_cast<bool>(Held<Reference>(value));
}

bool Always(const void*) { return true; }

// A type name, whether the variable of that type holds a value, and the value's text.
struct TypedText {
  std::string_view name;
  bool (*present)(const void* value);
  void (*append)(const void* value, std::string& text);
};

const TypedText kTypes[] = {
    {"IPelkPackage", HoldsReference<packages::PelkPackagePtr>,
     [](const void* v, std::string& t) { t += Held<packages::PelkPackagePtr>(v)->AsJson(); }},
    {"TPelkPackage", HoldsReference<const packages::PelkPackage*>,
     [](const void* v, std::string& t) { t += Held<const packages::PelkPackage*>(v)->AsJson(); }},
    {"PPyObject", HoldsReference<PyObject*>, [](const void* v, std::string& t) { t += py::PyObjectRepr(Held<PyObject*>(v)); }},
    {"IPythonClass", HoldsReference<py::PythonClassPtr>,
     [](const void* v, std::string& t) { t += Held<py::PythonClassPtr>(v)->Repr(); }},
    {"IX509Certificate", HoldsReference<crypto::X509CertificatePtr>,
     [](const void* v, std::string& t) { t += Held<crypto::X509CertificatePtr>(v)->AsJsonForDebug(); }},
    {"IX509Store", HoldsReference<crypto::X509StorePtr>,
     [](const void* v, std::string& t) { t += Held<crypto::X509StorePtr>(v)->AsJsonForDebug(); }},
    {"ISuperObject", HoldsReference<SuperObjectPtr>,
     [](const void* v, std::string& t) { Held<SuperObjectPtr>(v)->AppendJson(t); }},
    {"TDocVariantData", Always, [](const void* v, std::string& t) { Held<JsonDoc>(v).AppendJson(t); }},
    {"PDocVariantData", HoldsReference<const JsonDoc*>,
     [](const void* v, std::string& t) { Held<const JsonDoc*>(v)->AppendJson(t); }},
    {"IPelkSession", HoldsReference<http::PelkSessionPtr>,
     [](const void* v, std::string& t) { Held<http::PelkSessionPtr>(v)->ToJson().AppendJson(t); }},
    {"TStringList", HoldsReference<const StringArray*>,
     [](const void* v, std::string& t) {
       for (const std::string& line : *Held<const StringArray*>(v)) t.append(line).push_back('\n');
     }},
};

// Any other name: a reference held in a plain pointer variable, with no text form here.
const TypedText kOther = {"", HoldsReference<const void*>, [](const void*, std::string&) {}};

const TypedText& TypeOf(std::string_view name) {
  for (const TypedText& type : kTypes)
    if (type.name == name) return type;
  return kOther;
}

}  // namespace

void TypedValueToText(const void* value, std::string_view typeName, std::string& text) {
  text.clear();
  const TypedText& type = TypeOf(typeName);
  if (!value || !type.present(value)) {
    text.append("Nil (").append(typeName).append(")");
    return;
  }
  try {
    if (&type == &kOther) throw EPelkException("No text form for " + std::string(typeName));
    type.append(value, text);
  } catch (const py::EPythonErrorAlreadySet&) {
    throw;  // a SystemExit of a __repr__: the caller's to receive, as any Python code's would be
  } catch (const std::exception& failure) {
    text.append("ERROR: ").append(MessageOf(failure));
  }
}

namespace {

// Computed when the module is loaded, kept until it is unloaded.
const std::string kNilPointerText = [] {
  std::string text;
  TypedValueToText(nullptr, "Pointer", text);
  return text;
}();

}  // namespace

const std::string& NilPointerText() { return kNilPointerText; }

}  // namespace rz::module
